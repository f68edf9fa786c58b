// The guided tour's state: whether it runs for this account and route, the step on screen and where
// its target is, and the keys and clicks that move it on.

import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { useLocation } from 'react-router';
import { ROUTES } from '../state/routes';
import { useUser } from '../state/user/UserStore';
import { findStep, sameShown, scrolledIntoView, targetElement, usableRect, type Shown } from './targets';
import {
  rememberTourEnded,
  rememberTourReached,
  seenTourTargets,
  tourActive,
  tourEndedFor,
  tourReachedFor,
  tourStepShowing,
} from './tourFlags';
import { stepsOf, TOUR_ROUTES, type TourStep } from './tourSteps';
import { useTourRuns } from './useTourRuns';
import { modalLayerOpen } from '../ui/modalLayer';

export const STEP_SEARCH_MS = 250;
const SCROLL_KEYS = new Set(['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End', ' ']);

// Looks for the step to show every STEP_SEARCH_MS while the tour is active on a route with steps.
function useStepSearch(active: boolean, steps: readonly TourStep[]) {
  const [shown, setShown] = useState<Shown | null>(null);
  // A step found for another route, or before the tour paused, is not shown again.
  const [searching, setSearching] = useState({ active, steps });
  if (searching.active !== active || searching.steps !== steps) {
    setSearching({ active, steps });
    setShown(null);
  }

  useEffect(() => {
    if (!active || steps.length === 0) return;
    let shownIndex: number | null = null;
    // Content that loads above a shown target can push it out of the window again: until the user
    // scrolls on their own, such a target is brought back; after that the page stays where they put it.
    let userScrolled = false;
    const onUserScroll = (event: Event) => {
      if (event instanceof KeyboardEvent && !SCROLL_KEYS.has(event.key)) return;
      userScrolled = true;
    };
    const search = () => {
      let found = findStep(steps);
      if (found && found.index !== shownIndex) userScrolled = false;
      if (found && (found.index !== shownIndex || !userScrolled)) found = scrolledIntoView(steps, found);
      shownIndex = found?.index ?? null;
      setShown((current) => (sameShown(current, found) ? current : found));
    };
    search();
    const timer = setInterval(search, STEP_SEARCH_MS);
    const events = ['wheel', 'touchmove', 'keydown'] as const;
    for (const name of events) window.addEventListener(name, onUserScroll, { passive: true, capture: true });
    return () => {
      clearInterval(timer);
      for (const name of events) window.removeEventListener(name, onUserScroll, { capture: true });
    };
  }, [active, steps]);

  return [shown, setShown] as const;
}

// Tab keeps the focus between the highlighted element and the bubble's buttons; Escape hides the
// route's remaining steps.
function useStepKeys(
  step: TourStep | null,
  steps: readonly TourStep[],
  bubble: RefObject<HTMLDivElement | null>,
  dismiss: (targets: readonly string[]) => void,
) {
  useEffect(() => {
    if (!step || step.hint) return;
    const onKey = (event: KeyboardEvent) => {
      // A dialog over the tour has the keys.
      if (modalLayerOpen()) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        dismiss(steps.map((s) => s.target));
        return;
      }
      if (event.key !== 'Tab') return;
      event.preventDefault();
      event.stopPropagation();
      const ring: HTMLElement[] = [];
      const element = targetElement(step.target);
      if (element && element.tabIndex >= 0) ring.push(element);
      ring.push(...(bubble.current?.querySelectorAll<HTMLElement>('button') ?? []));
      if (ring.length === 0) return;
      const at = ring.indexOf(document.activeElement as HTMLElement);
      let next: number;
      if (event.shiftKey) next = at <= 0 ? ring.length - 1 : at - 1;
      else next = at < 0 || at === ring.length - 1 ? 0 : at + 1;
      ring[next].focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [step, steps, bubble, dismiss]);
}

export function useGuidedTour() {
  const { user } = useUser();
  const { pathname } = useLocation();
  const userId = user?.id ?? null;
  const { hasRuns, firstRunCompleted } = useTourRuns(userId, pathname);
  const [ended, setEnded] = useState(false);
  const endedBefore = useMemo(() => userId !== null && tourEndedFor(userId), [userId]);
  const bubble = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);

  // A fresh tour per mount of the signed-in layout.
  useEffect(() => seenTourTargets.clear(), []);

  const active = userId !== null && hasRuns === 'no' && !ended && !endedBefore && (!firstRunCompleted || pathname === ROUTES.STATS);
  // The tour only moves on: a route before the furthest one it showed a step on has none left.
  const reachedBefore = useMemo(() => (userId !== null ? tourReachedFor(userId) : -1), [userId]);
  const [reachedNow, setReachedNow] = useState<{ userId: string; index: number } | null>(null);
  const reached = Math.max(reachedBefore, reachedNow !== null && reachedNow.userId === userId ? reachedNow.index : -1);
  const routeIndex = TOUR_ROUTES.indexOf(pathname);
  const steps = stepsOf(routeIndex >= 0 && routeIndex < reached ? '' : pathname);
  const [shown, setShown] = useStepSearch(active, steps);

  useEffect(() => {
    tourActive.set(active);
  }, [active, pathname]);
  useEffect(() => () => tourActive.set(false), []);

  const showing = shown !== null && active;
  const step = showing ? steps[shown.index] : null;

  useEffect(() => {
    tourStepShowing.set(showing);
  }, [showing]);
  if (showing && userId !== null && routeIndex > reached) setReachedNow({ userId, index: routeIndex });
  useEffect(() => {
    if (reachedNow !== null) rememberTourReached(reachedNow.userId, reachedNow.index);
  }, [reachedNow]);
  useEffect(() => () => tourStepShowing.set(false), []);

  const end = useCallback(() => {
    if (userId !== null) rememberTourEnded(userId);
    setEnded(true);
    setShown(null);
  }, [userId, setShown]);

  const dismiss = useCallback(
    (targets: readonly string[]) => {
      for (const target of targets) seenTourTargets.add(target);
      setShown(null);
    },
    [setShown],
  );

  // A click on the highlighted element counts as doing the step; it still reaches the element.
  useEffect(() => {
    if (!step || !shown) return;
    const onClick = (event: MouseEvent) => {
      const element = targetElement(step.target);
      if (!element || !(event.target instanceof Node) || !element.contains(event.target)) return;
      if (step.final) end();
      else dismiss(steps.slice(0, shown.index + 1).map((s) => s.target));
    };
    document.addEventListener('click', onClick, true);
    return () => document.removeEventListener('click', onClick, true);
  }, [step, shown, steps, end, dismiss]);

  useStepKeys(step, steps, bubble, dismiss);

  const shownIndex = shown?.index;
  const hint = step?.hint === true;
  useEffect(() => {
    if (shownIndex !== undefined && !hint) primary.current?.focus();
  }, [shownIndex, pathname, hint]);

  if (!step || !shown) return null;

  const laterReady = steps.slice(shown.index + 1).some((s) => !seenTourTargets.has(s.target) && usableRect(s.target) !== null);
  return {
    step,
    shown,
    steps,
    primaryLabel: step.final ? 'Finish' : laterReady ? 'Next' : 'Got it',
    end,
    next: () => (step.final ? end() : dismiss([step.target])),
    bubble,
    primary,
  };
}
