// The one way the page draws a picture of the media service: invisible until it has loaded, the
// fallback in its place once it failed, and asked again twice, minutes apart with a random spread so
// that many failed covers never come back at the same instant. Each retry draws a new element with
// the same address: the scheme handler refuses a query, and a new element is a new request.

import { useEffect, useState, type ReactNode } from 'react';

export const RETRY_DELAYS_MS = [65_000, 330_000] as const;
export const RETRY_SPREAD_MS = 15_000;

export type ImageLoading = 'eager' | 'lazy';

export interface MediaImageProps {
  url: string;
  className?: string;
  loading?: ImageLoading;
  fallback?: ReactNode;
}

type Phase = 'loading' | 'loaded' | 'failed';

// Keyed by its address by every user, so a new address is a new element with a fresh count.
export function MediaImage({ url, className, loading = 'eager', fallback = null }: MediaImageProps) {
  const [phase, setPhase] = useState<Phase>('loading');
  const [retries, setRetries] = useState(0);

  useEffect(() => {
    if (phase !== 'failed' || retries >= RETRY_DELAYS_MS.length) return;
    const delay = RETRY_DELAYS_MS[retries] + Math.floor(Math.random() * RETRY_SPREAD_MS);
    const timer = setTimeout(() => {
      setRetries((count) => count + 1);
      setPhase('loading');
    }, delay);
    return () => clearTimeout(timer);
  }, [phase, retries]);

  if (phase === 'failed') return <>{fallback}</>;
  const classes = ['media-image', className, phase === 'loaded' ? 'is-loaded' : null].filter(Boolean).join(' ');
  return (
    <img
      key={retries}
      src={url}
      alt=""
      className={classes}
      loading={loading}
      decoding="async"
      onLoad={() => setPhase('loaded')}
      onError={() => setPhase('failed')}
    />
  );
}
