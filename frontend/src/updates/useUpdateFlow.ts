// The in-app update as the sidebar drives it: the version shown, the background check at mount and
// every six hours, the outcome of an earlier install, the manual check and "Update now" from download
// to restart. All state is page-local and lives as long as the sidebar.

import { useCallback, useState } from 'react';
import { isDesktopWindow, restartApp, updater, type UpdateHandle } from '../core/bridge';
import { setUpdatePending } from '../core/commands';
import { isAppError } from '../core/errors';
import { logger } from '../core/logger';
import { useToast } from '../ui/ToastService';
import { CANCELLED, UPDATE_LOG, closeQuietly, watchedDownload } from './updateDownload';
import { useUpdateChecks, type AvailableUpdate } from './useUpdateChecks';

export { STALLED_TEXT, UPDATE_DOWNLOAD_TIMEOUT_MS, UPDATE_STALL_LIMIT_MS, UPDATE_STALL_POLL_MS } from './updateDownload';

export { FALLBACK_VERSION, PROBE_FAILED_LOG, UPDATE_CHECK_INTERVAL_MS, type AvailableUpdate } from './useUpdateChecks';

export const PRE_INSTALL_PAUSE_MS = 250;

export const NO_SERVER_TEXT = "Couldn't reach the update server. Try again.";
export const RESTARTING_TEXT = 'Update installed — restarting…';

const LOG = UPDATE_LOG;

export interface UpdateFlow {
  version: string;
  available: AvailableUpdate | null;
  checking: boolean;
  checkFailed: boolean;
  noUpdater: boolean;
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

// An error given as text, else the error's message, else the fallback.
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error.trim() ? error : fallback;
  if (isAppError(error) || error instanceof Error) return error.message || fallback;
  return fallback;
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export function useUpdateFlow(): UpdateFlow {
  const toast = useToast();
  const { version, available, checking, checkFailed, noUpdater, liveRef, keep, check } = useUpdateChecks();
  const [installRunning, setInstallRunning] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [percent, setPercent] = useState(0);
  const [installing, setInstalling] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);

  const setRunning = useCallback(
    (running: boolean) => {
      liveRef.current.installRunning = running;
      setInstallRunning(running);
    },
    [liveRef],
  );

  const checkNow = useCallback(() => {
    setDialogOpen(true);
    check();
  }, [check]);

  const install = useCallback(async () => {
    const s = liveRef.current;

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
      toast.show(NO_SERVER_TEXT, { tone: 'error', durationMs: 6000 });
      return;
    }

    setPercent(0);
    setDownloading(true);
    logger.info('update download starting', { ...LOG, fromVersion: handle.currentVersion, toVersion: handle.version });
    const { failure, bytes, seconds, settled } = await watchedDownload(handle, setPercent, (cancel) => {
      s.cancel = cancel;
    });

    if (failure) {
      if (s.handle === handle) s.handle = null;
      const given = handle;
      void settled.then(() => closeQuietly(given));
      setDownloading(false);
      setRunning(false);
      if (failure.reason === CANCELLED) {
        logger.info('update download cancelled', { ...LOG, bytes, seconds });
        return;
      }
      const text = failureText(failure.reason, 'Update download failed.');
      logger.warn('updater download failed', { ...LOG, error: failure.reason, bytes, seconds });
      toast.show(text, { tone: 'error', durationMs: 6000 });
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
      toast.show(text, { tone: 'error', durationMs: 6000 });
    } finally {
      setInstalling(false);
      setDownloading(false);
    }
    if (!installed) {
      setRunning(false);
      return;
    }

    toast.show(RESTARTING_TEXT, { tone: 'success', durationMs: 4000 });
    setDialogOpen(false);
    try {
      await restartApp();
    } catch (error) {
      logger.warn('relaunch after update failed', { ...LOG, error });
    }
  }, [keep, liveRef, setRunning, toast]);

  const installNow = useCallback(() => {
    if (liveRef.current.installRunning || !isDesktopWindow()) return;
    setRunning(true);
    void install();
  }, [install, liveRef, setRunning]);

  const cancelDownload = useCallback(() => {
    liveRef.current.cancel?.();
  }, [liveRef]);

  const openDialog = useCallback(() => setDialogOpen(true), []);
  const closeDialog = useCallback(() => setDialogOpen(false), []);

  return {
    version,
    available,
    checking,
    checkFailed,
    noUpdater,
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
