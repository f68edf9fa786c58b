// Where a sync goes once it has ended or cannot go on: which outcome page it shows, the move to the
// stats after a clean run or back to the chat picker after a countdown, and an automatic resume once
// the service can be reached again after the network was lost, tried by itself for a few minutes.

import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invokeCommand } from '../../core/bridge';
import { logger } from '../../core/logger';
import { SOURCE_KEYS, type SourceKey } from '../../core/wire/sync';
import { ROUTES } from '../../state/routes';
import { isCancelledText } from '../../state/sync/types';
import type { SyncRun } from './useSyncRun';

const LOG = { target: 'frontend::sync', page: 'Syncing' } as const;

export const CLEAN_END_DELAY_MS = 600;
export const RETURN_AFTER_S = 11;

export type OutcomePage = 'waiting' | 'connectionLost' | 'startFailure' | 'cancelled' | 'server' | 'network' | 'partial';

const MESSAGE_SOURCES: SourceKey[] = ['imessage', 'whatsapp'];

export function failedSources(sync: SyncRun): SourceKey[] {
  return SOURCE_KEYS.filter((k) => sync.flags.failed[k]);
}

export function isNetworkMode(sync: SyncRun): boolean {
  if (sync.run.networkLost !== null) return true;
  const failed = failedSources(sync);
  return failed.length > 0 && failed.every((k) => sync.run.summary?.[k].errorKind === 'network');
}

export function chooseOutcomePage(sync: SyncRun): OutcomePage | null {
  const { flags, run } = sync;
  if (sync.waiting) return 'waiting';
  if (run.networkLost !== null) return 'connectionLost';
  if (!flags.runEnded || !flags.anyFailure) return null;
  if (flags.startFailed) return 'startFailure';
  const failed = failedSources(sync);
  const cancelText = (k: SourceKey) => run.summary?.[k].error ?? sync.views[k].error;
  if (failed.length > 0 && failed.every((k) => isCancelledText(cancelText(k)))) return 'cancelled';
  const messageFailures = MESSAGE_SOURCES.filter((k) => flags.failed[k]);
  if (messageFailures.length > 0) {
    if (messageFailures.every((k) => run.summary?.[k].errorKind === 'server')) return 'server';
    if (messageFailures.every((k) => run.summary?.[k].errorKind === 'network')) return 'network';
  }
  return 'partial';
}

// The stats after a clean run, the countdown back to the picker after a failure.
export function useOutcomeMoves(sync: SyncRun): number | null {
  const navigate = useNavigate();
  const network = isNetworkMode(sync);
  const { allDone, runEnded, anyFailure } = sync.flags;
  const moveOn = allDone && !network && !sync.waiting;
  const returning = runEnded && anyFailure && !network && !sync.waiting;
  const [countdown, setCountdown] = useState(RETURN_AFTER_S);
  // Every return starts its count afresh.
  const [counting, setCounting] = useState(returning);
  if (counting !== returning) {
    setCounting(returning);
    setCountdown(RETURN_AFTER_S);
  }
  const leaveFor = useEffectEvent((route: string) => navigate(route));

  useEffect(() => {
    if (!moveOn) return;
    const timer = setTimeout(() => leaveFor(ROUTES.STATS), CLEAN_END_DELAY_MS);
    return () => clearTimeout(timer);
  }, [moveOn]);

  useEffect(() => {
    if (!returning) return;
    const tick = setInterval(() => setCountdown((n) => (n > 1 ? n - 1 : 0)), 1000);
    const leave = setTimeout(() => leaveFor(ROUTES.SELECTIVE), RETURN_AFTER_S * 1000);
    return () => {
      clearInterval(tick);
      clearTimeout(leave);
    };
  }, [returning]);

  return returning ? countdown : null;
}

// The waits between attempts to reach the service again after a loss: about four minutes in all,
// after which the page asks the person instead.
export const RESUME_WAITS_S = [5, 10, 20, 30, 60, 60, 60] as const;

export interface NetworkResume {
  // Seconds until the next attempt, while the page keeps trying by itself.
  secondsLeft: number | null;
  // The waits ran out or the person stopped them: only Try again goes on.
  askPerson: boolean;
  stop: () => void;
}

// Probes the service at once, after each of the bounded waits and on every "online" event, and
// resumes once per episode.
export function useNetworkResume(sync: SyncRun): NetworkResume {
  const network = isNetworkMode(sync);
  const resume = useEffectEvent(() => sync.run.retryAfterNetworkLost());
  const resumed = useRef(false);
  const [left, setLeft] = useState<number | null>(null);
  const [outOfWaits, setOutOfWaits] = useState(false);
  const [stopped, setStopped] = useState(false);
  // Each episode starts its waits afresh.
  if (!network && (left !== null || outOfWaits || stopped)) {
    setLeft(null);
    setOutOfWaits(false);
    setStopped(false);
  }

  useEffect(() => {
    if (!network) {
      resumed.current = false;
      return;
    }
    if (stopped) return;
    let ended = false;
    let waitIndex = 0;
    let tick: ReturnType<typeof setInterval> | undefined;
    // True once the run is resuming (or this episode is over), false when the service is still away.
    const attempt = async (): Promise<boolean> => {
      if (ended || resumed.current) return true;
      if (navigator.onLine === false) return false;
      try {
        await invokeCommand('get_user_profile');
      } catch {
        return false;
      }
      if (ended || resumed.current) return true;
      resumed.current = true;
      logger.info('network recovered — auto-resuming sync', LOG);
      resume().catch((error: unknown) => logger.warn('auto-resume after network loss failed', { ...LOG, error }));
      return true;
    };
    const waitAgain = () => {
      if (ended) return;
      if (waitIndex >= RESUME_WAITS_S.length) {
        setLeft(null);
        setOutOfWaits(true);
        return;
      }
      let seconds: number = RESUME_WAITS_S[waitIndex++];
      setLeft(seconds);
      tick = setInterval(() => {
        seconds -= 1;
        if (seconds > 0) {
          setLeft(seconds);
          return;
        }
        clearInterval(tick);
        setLeft(0);
        void attempt().then((ok) => ok || waitAgain());
      }, 1000);
    };
    void attempt().then((ok) => ok || waitAgain());
    const online = () => void attempt();
    window.addEventListener('online', online);
    return () => {
      ended = true;
      clearInterval(tick);
      window.removeEventListener('online', online);
    };
  }, [network, stopped]);

  return {
    secondsLeft: network && !stopped && !outOfWaits ? left : null,
    askPerson: network && (stopped || outOfWaits),
    stop: () => setStopped(true),
  };
}
