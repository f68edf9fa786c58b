import { useEffect, useEffectEvent, type RefObject } from 'react';

// Closes an open pop-over on a mouse press outside `inside` (one element or several) or on Escape.
export function useDismiss(
  open: boolean,
  inside: RefObject<HTMLElement | null> | ReadonlyArray<RefObject<HTMLElement | null>>,
  close: () => void,
): void {
  const dismiss = useEffectEvent(close);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const boxes = Array.isArray(inside) ? inside : [inside];
      if (!boxes.some((box) => box.current?.contains(e.target as Node))) dismiss();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') dismiss();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, inside]);
}
