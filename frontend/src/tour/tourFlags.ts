// Page-wide state of the guided tour that other components read: whether it may show steps, whether
// a bubble is on screen, the targets already shown and dismissed, and the accounts that ended it.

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

// Accounts that skipped or finished the tour. A first sync that was cancelled leaves no run behind, so
// the run history alone would offer the tour again at the next sign-in or launch.
export const TOUR_ENDED_KEY = 'quillmere:tourEnded:v1';
const TOUR_ENDED_KEPT = 50;

function readTourEnded(): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(TOUR_ENDED_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

export const tourEndedFor = (userId: string) => readTourEnded().includes(userId);

export function rememberTourEnded(userId: string): void {
  const ids = [...readTourEnded().filter((id) => id !== userId), userId].slice(-TOUR_ENDED_KEPT);
  try {
    localStorage.setItem(TOUR_ENDED_KEY, JSON.stringify(ids));
  } catch {
    // Remembered for this mount only.
  }
}

// How far along the routes each account's tour has come: a route before it shows no steps again,
// so going back (a cancelled sync, the Devices entry) starts no second tour.
export const TOUR_REACHED_KEY = 'quillmere:tourReached:v1';

function readTourReached(): Record<string, number> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(TOUR_REACHED_KEY) ?? '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, number>) : {};
  } catch {
    return {};
  }
}

export const tourReachedFor = (userId: string): number => {
  const at = readTourReached()[userId];
  return typeof at === 'number' && Number.isInteger(at) ? at : -1;
};

export function rememberTourReached(userId: string, routeIndex: number): void {
  const all = readTourReached();
  if ((all[userId] ?? -1) >= routeIndex) return;
  const kept = Object.entries(all)
    .filter(([id]) => id !== userId)
    .slice(-(TOUR_ENDED_KEPT - 1));
  try {
    localStorage.setItem(TOUR_REACHED_KEY, JSON.stringify(Object.fromEntries([...kept, [userId, routeIndex]])));
  } catch {
    // Remembered for this mount only.
  }
}

const useFlag = (flag: TourFlag) => useSyncExternalStore(flag.subscribe, flag.get, flag.get);

export const useTourActive = () => useFlag(tourActive);
export const useTourStepShowing = () => useFlag(tourStepShowing);
