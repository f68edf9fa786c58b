import { useSyncExternalStore } from 'react';

// The window's inner width, shared by every screen that switches layout on it.
function subscribe(onChange: () => void) {
  window.addEventListener('resize', onChange);
  return () => window.removeEventListener('resize', onChange);
}

const read = () => (typeof window === 'undefined' ? 1400 : window.innerWidth);

export function useWindowWidth(): number {
  return useSyncExternalStore(subscribe, read, () => 1400);
}
