// A focus that waits for the next screen update: the element to focus often appears, or becomes
// enabled again, only then.

import { useEffect, useState, type RefObject } from 'react';

type FocusTarget = RefObject<HTMLElement | null> | (() => HTMLElement | null | undefined);

// Asks for a focus after the next render, once `ready` holds.
export function usePendingFocus(ready = true): (target: FocusTarget) => void {
  const [pending, setPending] = useState<{ target: FocusTarget } | null>(null);
  useEffect(() => {
    if (!pending || !ready) return;
    const element = typeof pending.target === 'function' ? pending.target() : pending.target.current;
    element?.focus();
    setPending(null);
  }, [pending, ready]);
  return (target) => setPending({ target });
}
