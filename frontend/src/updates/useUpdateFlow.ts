// The in-app update as the sidebar drives it: the version shown, the background check at mount and
// every six hours, the outcome of an earlier install, the manual check and "Update now" from download
// to restart. All state is page-local and lives as long as the sidebar.

import { useCallback, useEffect, useRef, useState } from 'react';
import { appVersion, isDesktopWindow, restartApp, updater, type DownloadEvent, type UpdateHandle } from '../core/bridge';
import { setUpdatePending, takeUpdateOutcome } from '../core/commands';
import { isAppError } from '../core/errors';
import { logger } from '../core/logger';
import { useToast } from '../ui/ToastService';

export const FALLBACK_VERSION = '0.1.0';
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const UPDATE_DOWNLOAD_TIMEOUT_MS = 1_200_000;
export const UPDATE_STALL_LIMIT_MS = 60_000;
export const UPDATE_STALL_POLL_MS = 5_000;
export const PRE_INSTALL_PAUSE_MS = 250;

export const NO_SERVER_TEXT = "Couldn't reach the update server. Try again.";
export const STALLED_TEXT = 'The download stalled. Check your connection and try again.';
export const RESTARTING_TEXT = 'Update installed — restarting…';
export const PROBE_FAILED_LOG = 'updater silent probe failed (offline / dev pubkey gate / etc.)';

const LOG = { target: 'frontend::ui', component: 'Sidebar' } as const;

// What the card and the dialog offer.
export interface AvailableUpdate {
  version: string;
  date: string | null;
  notes: string | null;
}

export interface UpdateFlow {
  version: string;
  available: AvailableUpdate | null;
  checking: boolean;
  checkFailed: boolean;
  // a download or install runs (and stays set once the restart was asked for)
  installRunning: boolean;
  // the progress block is shown
  downloading: boolean;
  percent: number;
  installing: boolean;
  dialogOpen: boolean;
  openDialog: () => void;
  closeDialog: () => void;
  checkNow: () => void;
  installNow: () => void;
  cancelDownload: () => void;
}

// The dialog's Cancel fails the watchdog with this reason.
const CANCELLED = Symbol('cancelled');

// An error given as text, else the error's message, else the fallback.
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error.trim() ? error : fallback;
  if (isAppError(error) || error instanceof Error) return error.message || fallback;
  return fallback;
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));
const closeQuietly = (handle: UpdateHandle | null | undefined) => {
  handle?.close().catch(() => {});
};

export function useUpdateFlow(): UpdateFlow {
  const toast = useToast();
  const toastRef = useRef(toast);
  toastRef.current = toast;

  const [version, setVersion] = useState(FALLBACK_VERSION);
  const [available, setAvailable] = useState<AvailableUpdate | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkFailed, setCheckFailed] = useState(false);
  const [installRunning, setInstallRunning] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [percent, setPercent] = useState(0);
  const [installing, setInstalling] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);

  // What the asynchronous steps read: the flags must be seen before React renders.
  const live = useRef({
    mounted: false,
    version: FALLBACK_VERSION,
    handle: null as UpdateHandle | null,
    checking: false,
    installRunning: false,
    cancel: null as (() => void) | null,
  });

  const logResult = useCallback((found: UpdateHandle | null, source: 'manual' | 'background') => {
    logger.info(found ? `update check: v${found.version} available` : 'update check: up to date', {
      ...LOG,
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

  const setRunning = (running: boolean) => {
    live.current.installRunning = running;
    setInstallRunning(running);
  };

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
      (error) => logger.warn('getVersion failed', { ...LOG, error }),
    );

    const background = async () => {
      if (s.installRunning) return;
      let found: UpdateHandle | null;
      try {
        found = await updater.check();
      } catch (error) {
        logger.info(PROBE_FAILED_LOG, { ...LOG, error });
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
        if (outcome.installed) toastRef.current.show(`Updated to v${outcome.toVersion}.`, { tone: 'success', durationMs: 5000 });
        else
          toastRef.current.show(`The update to v${outcome.toVersion} didn't install. Try again from Check for updates.`, {
            tone: 'error',
            durationMs: 8000,
          });
      },
      (error) => logger.warn('take_update_outcome failed', { ...LOG, error }),
    );

    return () => {
      s.mounted = false;
      clearInterval(timer);
      if (!s.installRunning) {
        closeQuietly(s.handle);
        s.handle = null;
      }
    };
  }, [keep, logResult]);

  const checkNow = useCallback(() => {
    setDialogOpen(true);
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
        logger.warn('updater check failed', { ...LOG, error });
      } finally {
        s.checking = false;
        setChecking(false);
      }
    })();
  }, [keep, logResult]);

  const install = useCallback(async () => {
    const s = live.current;
    const toastApi = () => toastRef.current;

    let handle = s.handle;
    if (!handle) {
      let found: UpdateHandle | null = null;
      try {
        found = await updater.check();
      } catch {
        found = null;
      }
      if (found) {
        keep(found);
        handle = found;
      }
    }
    if (!handle) {
      setRunning(false);
      toastApi().show(NO_SERVER_TEXT, { tone: 'error', durationMs: 6000 });
      return;
    }

    setPercent(0);
    setDownloading(true);
    logger.info('update download starting', { ...LOG, fromVersion: handle.currentVersion, toVersion: handle.version });

    const startedAt = Date.now();
    let lastEventAt = startedAt;
    let length = 0;
    let received = 0;
    // Set once this download is given up: its late events must not move a later attempt's progress.
    let abandoned = false;
    const seconds = () => Math.round((Date.now() - startedAt) / 1000);

    let watch: ReturnType<typeof setInterval> | undefined;
    const watchdog = new Promise<never>((_, fail) => {
      s.cancel = () => fail(CANCELLED);
      watch = setInterval(() => {
        if (Date.now() - lastEventAt > UPDATE_STALL_LIMIT_MS) fail(STALLED_TEXT);
      }, UPDATE_STALL_POLL_MS);
    });

    const onEvent = (event: DownloadEvent) => {
      if (abandoned) return;
      lastEventAt = Date.now();
      if (event.event === 'Started') {
        length = typeof event.contentLength === 'number' && event.contentLength > 0 ? event.contentLength : 0;
        received = 0;
        logger.info('update download started', { ...LOG, sizeBytes: length > 0 ? length : null });
      } else if (event.event === 'Progress') {
        received += Number(event.chunkLength) || 0;
        if (length > 0) setPercent(Math.min(100, Math.round((received / length) * 100)));
      } else if (event.event === 'Finished') {
        setPercent(100);
        logger.info('update download finished', { ...LOG, bytes: received, seconds: seconds() });
      }
    };

    const download = handle.download(onEvent, { timeout: UPDATE_DOWNLOAD_TIMEOUT_MS });
    let failure: { reason: unknown } | null = null;
    try {
      await Promise.race([download, watchdog]);
    } catch (reason) {
      failure = { reason };
    } finally {
      clearInterval(watch);
      s.cancel = null;
    }

    if (failure) {
      abandoned = true;
      if (s.handle === handle) s.handle = null;
      const settled = handle;
      download.catch(() => {}).then(() => closeQuietly(settled));
      setDownloading(false);
      setRunning(false);
      if (failure.reason === CANCELLED) {
        logger.info('update download cancelled', { ...LOG, bytes: received, seconds: seconds() });
        return;
      }
      const text = failureText(failure.reason, 'Update download failed.');
      logger.warn('updater download failed', { ...LOG, error: failure.reason, bytes: received, seconds: seconds() });
      toastApi().show(text, { tone: 'error', durationMs: 6000 });
      return;
    }

    setInstalling(true);
    let installed = true;
    try {
      await setUpdatePending(true, handle.version);
      logger.info('update handed to installer', { ...LOG, toVersion: handle.version });
      await sleep(PRE_INSTALL_PAUSE_MS);
      await handle.install();
    } catch (error) {
      installed = false;
      await setUpdatePending(false).catch(() => {});
      const text = failureText(error, 'Update install failed.');
      logger.warn('updater install failed', { ...LOG, error });
      toastApi().show(text, { tone: 'error', durationMs: 6000 });
    } finally {
      setInstalling(false);
      setDownloading(false);
    }
    if (!installed) {
      setRunning(false);
      return;
    }

    toastApi().show(RESTARTING_TEXT, { tone: 'success', durationMs: 4000 });
    setDialogOpen(false);
    try {
      await restartApp();
    } catch (error) {
      logger.warn('relaunch after update failed', { ...LOG, error });
    }
  }, [keep]);

  const installNow = useCallback(() => {
    if (live.current.installRunning || !isDesktopWindow()) return;
    setRunning(true);
    void install();
  }, [install]);

  const cancelDownload = useCallback(() => {
    live.current.cancel?.();
  }, []);

  const openDialog = useCallback(() => setDialogOpen(true), []);
  const closeDialog = useCallback(() => setDialogOpen(false), []);

  return {
    version,
    available,
    checking,
    checkFailed,
    installRunning,
    downloading,
    percent,
    installing,
    dialogOpen,
    openDialog,
    closeDialog,
    checkNow,
    installNow,
    cancelDownload,
  };
}
