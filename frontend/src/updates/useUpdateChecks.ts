// The update checks: the version shown, the background check at mount and every six hours, the
// outcome of an earlier install, and the manual check. The handle of the update found last is kept
// in `liveRef` for the install to use.

import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { appVersion, isDesktopWindow, updater, type UpdateHandle } from '../core/bridge';
import { takeUpdateOutcome } from '../core/commands';
import { logger } from '../core/logger';
import { useToast } from '../ui/ToastService';
import { UPDATE_LOG, closeQuietly } from './updateDownload';

export const FALLBACK_VERSION = '0.1.0';
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const PROBE_FAILED_LOG = 'updater silent probe failed (offline / dev pubkey gate / etc.)';

// What the card and the dialog offer.
export interface AvailableUpdate {
  version: string;
  date: string | null;
  notes: string | null;
}

// What the asynchronous steps read: the flags must be seen before React renders.
export interface LiveUpdate {
  mounted: boolean;
  version: string;
  handle: UpdateHandle | null;
  checking: boolean;
  installRunning: boolean;
  cancel: (() => void) | null;
}

// The shell's answer when no updater is registered (a build without an update key).
const NO_UPDATER_REFUSAL = 'Command plugin:updater|check not found';

export interface UpdateChecks {
  version: string;
  available: AvailableUpdate | null;
  checking: boolean;
  checkFailed: boolean;
  // the shell answered that this build has no updater at all
  noUpdater: boolean;
  liveRef: RefObject<LiveUpdate>;
  // makes `found` the update on offer, closing the one it replaces
  keep: (found: UpdateHandle | null) => void;
  check: () => void;
}

export function useUpdateChecks(): UpdateChecks {
  const toast = useToast();

  const [version, setVersion] = useState(FALLBACK_VERSION);
  const [available, setAvailable] = useState<AvailableUpdate | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkFailed, setCheckFailed] = useState(false);
  const [noUpdater, setNoUpdater] = useState(false);

  const live = useRef<LiveUpdate>({
    mounted: false,
    version: FALLBACK_VERSION,
    handle: null,
    checking: false,
    installRunning: false,
    cancel: null,
  });

  const logResult = useCallback((found: UpdateHandle | null, source: 'manual' | 'background') => {
    logger.info(found ? `update check: v${found.version} available` : 'update check: up to date', {
      ...UPDATE_LOG,
      source,
      currentVersion: found?.currentVersion ?? live.current.version,
      availableVersion: found?.version ?? null,
    });
  }, []);

  const keep = useCallback((found: UpdateHandle | null) => {
    const s = live.current;
    const previous = s.handle;
    s.handle = found;
    if (previous && previous.rid !== found?.rid) closeQuietly(previous);
    setAvailable(found ? { version: found.version, date: found.date, notes: found.body } : null);
  }, []);

  useEffect(() => {
    const s = live.current;
    s.mounted = true;
    if (!isDesktopWindow()) {
      return () => {
        s.mounted = false;
      };
    }

    appVersion().then(
      (v) => {
        if (!s.mounted) return;
        s.version = v;
        setVersion(v);
      },
      (error) => logger.warn('getVersion failed', { ...UPDATE_LOG, error }),
    );

    const background = async () => {
      if (s.installRunning) return;
      let found: UpdateHandle | null;
      try {
        found = await updater.check();
      } catch (error) {
        logger.info(PROBE_FAILED_LOG, { ...UPDATE_LOG, error });
        return;
      }
      logResult(found, 'background');
      if (!s.mounted || s.installRunning) {
        closeQuietly(found);
        return;
      }
      keep(found);
    };
    void background();
    const timer = setInterval(() => void background(), UPDATE_CHECK_INTERVAL_MS);

    takeUpdateOutcome().then(
      (outcome) => {
        if (!outcome) return;
        if (outcome.installed) toast.show(`Updated to v${outcome.toVersion}.`, { tone: 'success', durationMs: 5000 });
        else
          toast.show(`The update to v${outcome.toVersion} didn't install. Try again from Check for updates.`, {
            tone: 'error',
            durationMs: 8000,
          });
      },
      (error) => logger.warn('take_update_outcome failed', { ...UPDATE_LOG, error }),
    );

    return () => {
      s.mounted = false;
      clearInterval(timer);
      if (!s.installRunning) {
        closeQuietly(s.handle);
        s.handle = null;
      }
    };
  }, [keep, logResult, toast]);

  const check = useCallback(() => {
    const s = live.current;
    if (!isDesktopWindow() || s.checking || s.installRunning) return;
    s.checking = true;
    setChecking(true);
    setCheckFailed(false);
    void (async () => {
      try {
        const found = await updater.check();
        logResult(found, 'manual');
        if (!s.mounted || s.installRunning) {
          closeQuietly(found);
          return;
        }
        keep(found);
      } catch (error) {
        setCheckFailed(true);
        setNoUpdater(error === NO_UPDATER_REFUSAL);
        logger.warn('updater check failed', { ...UPDATE_LOG, error });
      } finally {
        s.checking = false;
        setChecking(false);
      }
    })();
  }, [keep, logResult]);

  return { version, available, checking, checkFailed, noUpdater, liveRef: live, keep, check };
}
