// Floating things (the toasts, the help button) move out of the way of the controls drawn beneath
// them: a button under a toast cannot be clicked until the toast goes.

import { useEffect, useRef, useState, type RefObject } from 'react';

export const CONTROL_SELECTOR =
  'button, a[href], input, select, textarea, summary, [role="button"], [role="checkbox"], [role="radio"], [role="switch"], [role="tab"], [role="link"], [role="menuitem"], [role="option"]';
export const CLEARANCE_GAP = 8;
export const CLEARANCE_CHECK_MS = 250;
// How close to the window's far edge a floating thing may be moved.
const WINDOW_EDGE = 8;

export interface Span {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export type Direction = 'up' | 'down';

const overlaps = (a: Span, b: Span) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

const shifted = (box: Span, by: number, direction: Direction): Span => {
  const d = direction === 'up' ? -by : by;
  return { ...box, top: box.top + d, bottom: box.bottom + d };
};

// How far to move `box` from its home place along `direction` so that it covers none of `controls`:
// each pass moves it just past the ones it still covers. 0 when it is clear at home, or when no place
// within `limit` is clear (it then stays where it belongs rather than land on other controls).
export function clearance(box: Span, controls: readonly Span[], direction: Direction, limit: number): number {
  let by = 0;
  for (let pass = 0; pass <= controls.length; pass++) {
    const at = shifted(box, by, direction);
    const covered = controls.filter((c) => overlaps(at, c));
    if (covered.length === 0) return by;
    by =
      direction === 'up'
        ? box.bottom - (Math.min(...covered.map((c) => c.top)) - CLEARANCE_GAP)
        : Math.max(...covered.map((c) => c.bottom)) + CLEARANCE_GAP - box.top;
    if (by > limit) return 0;
  }
  return 0;
}

// The controls a user could click in the band `floating` sweeps from `home` towards `direction`: drawn
// with a size, and the topmost thing at their visible centre apart from `floating` itself (a control
// under a dialog's backdrop is out of reach anyway). The toasts' own buttons come and go with them and
// count for nobody, so two floating things never push each other about.
function reachableControls(floating: HTMLElement, home: Span, direction: Direction): Span[] {
  if (typeof document.elementsFromPoint !== 'function') return [];
  const band: Span = direction === 'up' ? { ...home, top: WINDOW_EDGE } : { ...home, bottom: window.innerHeight - WINDOW_EDGE };
  const found: Span[] = [];
  for (const control of document.querySelectorAll<HTMLElement>(CONTROL_SELECTOR)) {
    if (floating.contains(control) || control.closest('[data-toast-stack]')) continue;
    const r = control.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0) || !overlaps(band, r)) continue;
    const x = (Math.max(r.left, 0) + Math.min(r.right, window.innerWidth)) / 2;
    const y = (Math.max(r.top, 0) + Math.min(r.bottom, window.innerHeight)) / 2;
    const top = document.elementsFromPoint(x, y).find((el) => !floating.contains(el));
    if (top && control.contains(top)) found.push({ top: r.top, bottom: r.bottom, left: r.left, right: r.right });
  }
  return found;
}

// The distance to move `ref`'s element from its home place, checked while `active`: at once and at
// each new `revision` of its content, every 250 ms (dialogs open, screens change beneath it), and on
// every scroll and resize.
export function useClearOfControls(
  ref: RefObject<HTMLElement | null>,
  direction: Direction,
  active: boolean,
  revision: unknown = null,
): number {
  const [by, setBy] = useState(0);
  const [wasActive, setWasActive] = useState(active);
  const current = useRef(0);
  // Back home at once when there is nothing to move.
  if (wasActive !== active) {
    setWasActive(active);
    if (!active) setBy(0);
  }

  useEffect(() => {
    if (!active) {
      current.current = 0;
      return;
    }
    let frame = 0;
    const check = () => {
      frame = 0;
      const element = ref.current;
      if (!element) return;
      const r = element.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return;
      const home = shifted({ top: r.top, bottom: r.bottom, left: r.left, right: r.right }, -current.current, direction);
      const limit = direction === 'up' ? home.top - WINDOW_EDGE : window.innerHeight - WINDOW_EDGE - home.bottom;
      const next = clearance(home, reachableControls(element, home, direction), direction, limit);
      if (next === current.current) return;
      current.current = next;
      setBy(next);
    };
    const soon = () => {
      if (frame === 0) frame = requestAnimationFrame(check);
    };
    check();
    const timer = setInterval(check, CLEARANCE_CHECK_MS);
    document.addEventListener('scroll', soon, true);
    window.addEventListener('resize', soon);
    return () => {
      clearInterval(timer);
      if (frame !== 0) cancelAnimationFrame(frame);
      document.removeEventListener('scroll', soon, true);
      window.removeEventListener('resize', soon);
    };
  }, [ref, direction, active, revision]);

  return by;
}
