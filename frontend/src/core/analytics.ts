// Usage tracking is off in this build: no key is configured, so nothing is ever sent.

import { logger } from './logger';

export function initAnalytics(): void {
  logger.info('analytics disabled: no analytics key configured', {
    target: 'frontend::analytics',
    component: 'analytics',
  });
}

// Callers pass the event's properties for the day tracking is on; until then only the name is told.
export const track: (event: string, properties?: Record<string, unknown>) => void = (event) => {
  console.warn('[analytics] track() called before init — event dropped:', event);
};
