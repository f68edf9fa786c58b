// Coach marks for an account's first backup and sync: one highlighted element at a time, the rest of
// the window dimmed and unclickable, and a bubble saying what to do next.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { useLocation } from 'react-router';
import { ROUTES } from '../app/routes';
import { useUser } from '../app/UserStore';
import { invokeCommand } from '../core/bridge';
import { logger } from '../core/logger';
import { BUBBLE_HEIGHT_GUESS, BUBBLE_WIDTH, bubblePosition, scrollBlockFor, spotlightBox, type Rect } from './geometry';
import { rememberTourEnded, seenTourTargets, tourActive, tourEndedFor, tourStepShowing } from './tourFlags';
import { stepsOf, type TourStep } from './tourSteps';

export const STEP_SEARCH_MS = 250;
const DIM = 'rgba(12, 13, 20, 0.6)';
const LOG = { target: 'frontend::ui', component: 'GuidedTour' } as const;
const SCROLL_KEYS = new Set(['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End', ' ']);

type HasRuns = 'unknown' | 'yes' | 'no';

interface Shown {
  index: number;
  rect: Rect;
}

const targetElement = (name: string) => document.querySelector<HTMLElement>(`[data-tour="${name}"]`);

// Present, enabled and drawn with a size.
function usableRect(name: string): Rect | null {
  const element = targetElement(name);
  if (!element || element.matches(':disabled')) return null;
  const r = element.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return null;
  return { top: r.top, left: r.left, width: r.width, height: r.height };
}

// A step about to be shown brings its target into the window first: a short window can leave it
// below the fold, where the dimmed page would let nobody reach it.
function scrolledIntoView(steps: readonly TourStep[], found: Shown): Shown | null {
  const block = scrollBlockFor(found.rect, window.innerWidth, window.innerHeight);
  const element = targetElement(steps[found.index].target);
  if (block === null || !element?.scrollIntoView) return found;
  element.scrollIntoView({ block, inline: 'nearest' });
  return findStep(steps);
}

function findStep(steps: readonly TourStep[]): Shown | null {
  for (let index = 0; index < steps.length; index++) {
    if (seenTourTargets.has(steps[index].target)) continue;
    const rect = usableRect(steps[index].target);
    if (rect) return { index, rect };
  }
  return null;
}

const sameShown = (a: Shown | null, b: Shown | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.index === b.index &&
    a.rect.top === b.rect.top &&
    a.rect.left === b.rect.left &&
    a.rect.width === b.rect.width &&
    a.rect.height === b.rect.height);

const hasRunsAnswer = () => invokeCommand('list_sync_runs', { limit: 1 }).then((runs) => Array.isArray(runs) && runs.length > 0);

export function GuidedTour() {
  const { user } = useUser();
  const { pathname } = useLocation();
  const userId = user?.id ?? null;
  const [hasRuns, setHasRuns] = useState<HasRuns>('unknown');
  const [firstRunCompleted, setFirstRunCompleted] = useState(false);
  const [ended, setEnded] = useState(false);
  const endedBefore = useMemo(() => userId !== null && tourEndedFor(userId), [userId]);
  const [shown, setShown] = useState<Shown | null>(null);
  const [bubbleHeight, setBubbleHeight] = useState(BUBBLE_HEIGHT_GUESS);
  const bubble = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const previousRoute = useRef(pathname);

  // A fresh tour per mount of the signed-in layout.
  useEffect(() => seenTourTargets.clear(), []);

  useEffect(() => {
    setHasRuns('unknown');
    if (userId === null) return;
    let live = true;
    hasRunsAnswer().then(
      (any) => live && setHasRuns(any ? 'yes' : 'no'),
      (error: unknown) => {
        logger.warn('list_sync_runs failed; no tour', { ...LOG, error });
        if (live) setHasRuns('yes');
      },
    );
    return () => {
      live = false;
    };
  }, [userId]);

  useEffect(() => {
    const left = previousRoute.current === ROUTES.SYNC && pathname !== ROUTES.SYNC;
    previousRoute.current = pathname;
    if (!left || hasRuns !== 'no' || firstRunCompleted) return;
    let live = true;
    hasRunsAnswer().then(
      (any) => live && any && setFirstRunCompleted(true),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [pathname, hasRuns, firstRunCompleted]);

  const active = userId !== null && hasRuns === 'no' && !ended && !endedBefore && (!firstRunCompleted || pathname === ROUTES.STATS);
  const steps = stepsOf(pathname);

  useEffect(() => {
    tourActive.set(active);
  }, [active, pathname]);
  useEffect(() => () => tourActive.set(false), []);

  useEffect(() => {
    if (!active || steps.length === 0) {
      setShown(null);
      return;
    }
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

  const showing = shown !== null && active;
  const step = showing ? steps[shown.index] : null;

  useEffect(() => {
    tourStepShowing.set(showing);
  }, [showing]);
  useEffect(() => () => tourStepShowing.set(false), []);

  const end = useCallback(() => {
    if (userId !== null) rememberTourEnded(userId);
    setEnded(true);
    setShown(null);
  }, [userId]);

  const dismiss = useCallback((targets: readonly string[]) => {
    for (const target of targets) seenTourTargets.add(target);
    setShown(null);
  }, []);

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

  useEffect(() => {
    if (!step) return;
    const onKey = (event: KeyboardEvent) => {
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
  }, [step, steps, dismiss]);

  const shownIndex = shown?.index;
  useEffect(() => {
    if (shownIndex !== undefined) primary.current?.focus();
  }, [shownIndex, pathname]);

  useLayoutEffect(() => {
    const measured = bubble.current?.getBoundingClientRect().height;
    if (measured && measured > 0 && measured !== bubbleHeight) setBubbleHeight(measured);
  });

  if (!step || !shown) return null;

  const W = window.innerWidth;
  const H = window.innerHeight;
  const box = spotlightBox(shown.rect, W, H);
  const place = bubblePosition(box, W, H, bubbleHeight);
  const laterReady = steps.slice(shown.index + 1).some((s) => !seenTourTargets.has(s.target) && usableRect(s.target) !== null);
  const primaryLabel = step.final ? 'Finish' : laterReady ? 'Next' : 'Got it';

  const panel = (style: CSSProperties, side: string) => (
    <div data-tour-panel={side} style={{ position: 'fixed', zIndex: 55, background: 'transparent', ...style }} />
  );

  return (
    <>
      {panel({ top: 0, left: 0, width: W, height: box.top }, 'top')}
      {panel({ top: box.bottom, left: 0, width: W, height: Math.max(0, H - box.bottom) }, 'bottom')}
      {panel({ top: box.top, left: 0, width: box.left, height: box.bottom - box.top }, 'left')}
      {panel({ top: box.top, left: box.right, width: Math.max(0, W - box.right), height: box.bottom - box.top }, 'right')}
      <div
        data-tour-ring=""
        style={{
          position: 'fixed',
          zIndex: 56,
          top: box.top,
          left: box.left,
          width: box.right - box.left,
          height: box.bottom - box.top,
          borderRadius: 14,
          pointerEvents: 'none',
          boxShadow: `0 0 0 2px var(--gold), 0 0 24px 4px rgba(214,169,93,0.45), 0 0 0 9999px ${DIM}`,
        }}
      />
      <div
        ref={bubble}
        role="dialog"
        aria-label="Tutorial"
        aria-live="polite"
        className="qm-fade-up"
        style={{
          position: 'fixed',
          zIndex: 57,
          top: place.top,
          left: place.left,
          width: BUBBLE_WIDTH,
          maxWidth: 'calc(100vw - 24px)',
          maxHeight: 'calc(100vh - 24px)',
          overflowY: 'auto',
          boxSizing: 'border-box',
          background: 'var(--paper)',
          color: 'var(--ink)',
          border: '1px solid var(--line)',
          borderRadius: 16,
          padding: '16px 18px 14px',
          boxShadow: '0 24px 48px -12px rgba(0,0,0,0.35)',
        }}
      >
        <p style={{ margin: 0, fontSize: 13.5, lineHeight: 1.55 }}>{step.text}</p>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, marginTop: 14 }}>
          {steps.length > 1 && (
            <div data-testid="tour-dots" aria-hidden="true" style={{ display: 'flex', gap: 5 }}>
              {steps.map((s, i) => (
                <span
                  key={s.target}
                  style={{ width: 6, height: 6, borderRadius: '50%', background: i === shown.index ? 'var(--gold)' : 'var(--line-strong)' }}
                />
              ))}
            </div>
          )}
          <div style={{ marginLeft: 'auto', display: 'flex', alignItems: 'center', gap: 12 }}>
            <button
              type="button"
              onClick={end}
              style={{ background: 'none', border: 'none', padding: 0, cursor: 'pointer', fontSize: 12, color: 'var(--muted)', fontFamily: 'inherit' }}
            >
              Skip tutorial
            </button>
            <button
              ref={primary}
              type="button"
              className="qm-btn qm-btn-gold"
              style={{ padding: '8px 16px', fontSize: 13 }}
              onClick={() => (step.final ? end() : dismiss([step.target]))}
            >
              {primaryLabel}
            </button>
          </div>
        </div>
      </div>
    </>
  );
}
