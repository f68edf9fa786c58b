// Page-wide state of the guided tour that other components read: whether it may show steps, whether
// a bubble is on screen, and the targets already shown and dismissed.

import { useSyncExternalStore } from 'react';

export interface TourFlag {
  get(): boolean;
  // Setting the value it already has notifies nobody.
  set(value: boolean): void;
  subscribe(listener: () => void): () => void;
}

function createFlag(): TourFlag {
  let value = false;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next) {
      if (next === value) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export const tourActive = createFlag();
export const tourStepShowing = createFlag();

// Emptied each time the tour mounts.
export const seenTourTargets = new Set<string>();

const useFlag = (flag: TourFlag) => useSyncExternalStore(flag.subscribe, flag.get, flag.get);

export const useTourActive = () => useFlag(tourActive);
export const useTourStepShowing = () => useFlag(tourStepShowing);
