// Finding the tour's targets in the page: the first step whose element is drawn and usable.

import { scrollBlockFor, type Rect } from './geometry';
import { seenTourTargets } from './tourFlags';
import type { TourStep } from './tourSteps';

export interface Shown {
  index: number;
  rect: Rect;
}

export const targetElement = (name: string) => document.querySelector<HTMLElement>(`[data-tour="${name}"]`);

// Present, enabled and drawn with a size.
export function usableRect(name: string): Rect | null {
  const element = targetElement(name);
  if (!element || element.matches(':disabled')) return null;
  const r = element.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return null;
  return { top: r.top, left: r.left, width: r.width, height: r.height };
}

export function findStep(steps: readonly TourStep[]): Shown | null {
  for (let index = 0; index < steps.length; index++) {
    if (seenTourTargets.has(steps[index].target)) continue;
    const rect = usableRect(steps[index].target);
    if (rect) return { index, rect };
  }
  return null;
}

// A step about to be shown brings its target into the window first: a short window can leave it
// below the fold, where the dimmed page would let nobody reach it.
export function scrolledIntoView(steps: readonly TourStep[], found: Shown): Shown | null {
  const block = scrollBlockFor(found.rect, window.innerWidth, window.innerHeight);
  const element = targetElement(steps[found.index].target);
  if (block === null || !element?.scrollIntoView) return found;
  element.scrollIntoView({ block, inline: 'nearest' });
  return findStep(steps);
}

export const sameShown = (a: Shown | null, b: Shown | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.index === b.index &&
    a.rect.top === b.rect.top &&
    a.rect.left === b.rect.left &&
    a.rect.width === b.rect.width &&
    a.rect.height === b.rect.height);
