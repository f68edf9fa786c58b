// A whole number that follows `target` over 700 ms with an ease-out cubic, one step per frame.
// A new target stops the running animation and starts from the number then shown (or from 0).

import { useEffect, useRef, useState } from 'react';

export const COUNT_UP_MS = 700;

export interface CountUpOptions {
  // A falling target is shown at once (else only a target of 0 is).
  fallAtOnce?: boolean;
  // Every target, the first one included, counts up from 0; reduced motion shows it at once.
  fromZero?: boolean;
}

function prefersReducedMotion(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

export function useCountUp(target: number, { fallAtOnce = false, fromZero = false }: CountUpOptions = {}): number {
  const [shown, setShown] = useState(() => (fromZero && !prefersReducedMotion() ? 0 : Math.round(target)));
  const shownRef = useRef(shown);

  useEffect(() => {
    const from = fromZero ? 0 : shownRef.current;
    const set = (value: number) => {
      shownRef.current = value;
      setShown(value);
    };
    if (target === 0 || (fallAtOnce && target < from) || (fromZero && prefersReducedMotion())) {
      set(Math.round(target));
      return;
    }
    let frame = 0;
    let began: number | null = null;
    const step = (now: number) => {
      if (began === null) began = now;
      const t = Math.min(1, (now - began) / COUNT_UP_MS);
      set(Math.round(from + (target - from) * (1 - (1 - t) ** 3)));
      if (t < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target, fallAtOnce, fromZero]);

  return shown;
}
