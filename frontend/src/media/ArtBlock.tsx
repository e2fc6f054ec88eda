// A game's artwork: the generated cover in the title's hue, with the picture over it once loaded.
// The generated part reserves the final shape, so nothing moves when the picture comes in, and stays
// for good when it never does. Its letter and title are drawn by the style sheet: as text inside a
// button named "Voir la fiche de …" they would be visible words missing from that name.

import { memo, type CSSProperties, type Ref } from 'react';
import { fallbackLetter, titleHue } from './art';
import { MediaImage, type ImageLoading } from './MediaImage';

export type ArtKind = 'capsule' | 'wide';

export interface ArtBlockProps {
  title: string;
  appId: number;
  kind: ArtKind;
  url: string | null;
  loading?: ImageLoading;
  artRef?: Ref<HTMLSpanElement>;
}

export const ArtBlock = memo(function ArtBlock({ title, appId, kind, url, loading = 'eager', artRef }: ArtBlockProps) {
  return (
    <span
      ref={artRef}
      className={`art art-${kind} art-fallback`}
      style={{ '--h': titleHue(title) } as CSSProperties}
      data-cover={appId}
    >
      <span className="fb-letter" aria-hidden="true" data-text={fallbackLetter(title)} />
      <span className="fb-title" aria-hidden="true" data-text={title} />
      {url ? <MediaImage key={url} url={url} loading={loading} /> : null}
    </span>
  );
});
