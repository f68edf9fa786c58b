// Coach marks for an account's first backup and sync: one highlighted element at a time, the rest of
// the window dimmed and unclickable (a hint dims and catches nothing), and a bubble saying what to
// do next.

import { useLayoutEffect, useState, type RefObject } from 'react';
import { BUBBLE_HEIGHT_GUESS, BUBBLE_WIDTH, bubblePosition, spotlightBox } from './geometry';
import type { Shown } from './targets';
import type { TourStep } from './tourSteps';
import { useGuidedTour } from './useGuidedTour';
import './GuidedTour.css';

export { STEP_SEARCH_MS } from './useGuidedTour';

interface OverlayProps {
  step: TourStep;
  shown: Shown;
  steps: readonly TourStep[];
  primaryLabel: string;
  onSkip: () => void;
  onNext: () => void;
  bubbleRef: RefObject<HTMLDivElement | null>;
  primaryRef: RefObject<HTMLButtonElement | null>;
}

// The dimmed window around the target: four panels that catch clicks, the ring, and the bubble,
// all placed from the target's measured rectangle.
function TourOverlay({ step, shown, steps, primaryLabel, onSkip, onNext, bubbleRef, primaryRef }: OverlayProps) {
  const [bubbleHeight, setBubbleHeight] = useState(BUBBLE_HEIGHT_GUESS);
  useLayoutEffect(() => {
    const measured = bubbleRef.current?.getBoundingClientRect().height;
    if (measured && measured > 0) setBubbleHeight(measured);
  }, [bubbleRef, step, shown, primaryLabel]);

  const W = window.innerWidth;
  const H = window.innerHeight;
  const box = spotlightBox(shown.rect, W, H);
  const place = bubblePosition(box, W, H, bubbleHeight);
  const panels = [
    { side: 'top', top: 0, left: 0, width: W, height: box.top },
    { side: 'bottom', top: box.bottom, left: 0, width: W, height: Math.max(0, H - box.bottom) },
    { side: 'left', top: box.top, left: 0, width: box.left, height: box.bottom - box.top },
    { side: 'right', top: box.top, left: box.right, width: Math.max(0, W - box.right), height: box.bottom - box.top },
  ];

  return (
    <>
      {!step.hint &&
        panels.map(({ side, top, left, width, height }) => (
          <div key={side} data-tour-panel={side} className="guided-tour__panel" style={{ top, left, width, height }} />
        ))}
      <div
        data-tour-ring=""
        className="guided-tour__ring"
        style={{ top: box.top, left: box.left, width: box.right - box.left, height: box.bottom - box.top }}
      />
      <div
        ref={bubbleRef}
        role="dialog"
        aria-label="Tutorial"
        aria-live="polite"
        className="guided-tour__bubble qm-fade-up"
        style={{ top: place.top, left: place.left, width: BUBBLE_WIDTH }}
      >
        <p className="guided-tour__text">{step.text}</p>
        <div className="guided-tour__footer">
          {steps.length > 1 && (
            <div data-testid="tour-dots" aria-hidden="true" className="guided-tour__dots">
              {steps.map((s, i) => (
                <span key={s.target} className={`guided-tour__dot${i === shown.index ? ' guided-tour__dot--current' : ''}`} />
              ))}
            </div>
          )}
          <div className="guided-tour__actions">
            <button type="button" className="guided-tour__skip" onClick={onSkip}>
              Skip tutorial
            </button>
            {/* The shared Button takes no ref, and the tour moves the focus here. */}
            <button ref={primaryRef} type="button" className="qm-btn qm-btn-gold guided-tour__primary" onClick={onNext}>
              {primaryLabel}
            </button>
          </div>
        </div>
      </div>
    </>
  );
}

export function GuidedTour() {
  const tour = useGuidedTour();
  if (!tour) return null;
  const { step, shown, steps, primaryLabel, end, next, bubble, primary } = tour;
  return (
    <TourOverlay
      step={step}
      shown={shown}
      steps={steps}
      primaryLabel={primaryLabel}
      onSkip={end}
      onNext={next}
      bubbleRef={bubble}
      primaryRef={primary}
    />
  );
}
