// Usage tracking is off in this build: no key is configured, so nothing is ever sent.

import { logger } from './logger';

export function initAnalytics(): void {
  logger.info('analytics disabled: no analytics key configured', {
    target: 'frontend::analytics',
    component: 'analytics',
  });
}

export function track(event: string, _properties?: Record<string, unknown>): void {
  console.warn('[analytics] track() called before init — event dropped:', event);
}
