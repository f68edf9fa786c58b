// Whether the signed-in account has a sync run yet, and whether its first run completed since the
// tour mounted: the tour is for accounts without one.

import { useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../core/bridge';
import { logger } from '../core/logger';
import { ROUTES } from '../state/routes';

export type HasRuns = 'unknown' | 'yes' | 'no';

const LOG = { target: 'frontend::ui', component: 'GuidedTour' } as const;

const hasRunsAnswer = () => invokeCommand('list_sync_runs', { limit: 1 }).then((runs) => Array.isArray(runs) && runs.length > 0);

export function useTourRuns(userId: string | null, pathname: string): { hasRuns: HasRuns; firstRunCompleted: boolean } {
  // The answer is kept with the account it is about, so another account starts from 'unknown'.
  const [answer, setAnswer] = useState<{ userId: string; hasRuns: HasRuns } | null>(null);
  const [firstRunCompleted, setFirstRunCompleted] = useState(false);
  const previousRoute = useRef(pathname);
  const hasRuns: HasRuns = userId !== null && answer?.userId === userId ? answer.hasRuns : 'unknown';

  useEffect(() => {
    if (userId === null) return;
    let live = true;
    hasRunsAnswer().then(
      (any) => live && setAnswer({ userId, hasRuns: any ? 'yes' : 'no' }),
      (error: unknown) => {
        logger.warn('list_sync_runs failed; no tour', { ...LOG, error });
        if (live) setAnswer({ userId, hasRuns: 'yes' });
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

  return { hasRuns, firstRunCompleted };
}
