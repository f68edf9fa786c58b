// Discovery's state: the setup check, the one automatic opening of the newest backup per page
// load, moving on to the device screen, and the rescan and existing-backup actions.

import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { dialog, invokeCommand, isDesktopWindow } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { detectPlatform } from '../../core/platform';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { restartDevicePolling, useDevicePolling } from '../../state/backup/useDevicePolling';
import { useOrchestrator } from '../../state/sync/OrchestratorContext';
import type { EnvCheck } from '../../core/wire/backup';
import { useToast } from '../../ui/ToastService';
import { useMacMessages } from './MacMessagesShortcut';

const PAGE = { page: 'Discovery' } as const;
export const NOT_A_BACKUP_TEXT =
  "That folder doesn't look like an iOS backup. Pick the folder that holds your previous backup — it should contain a ‘Manifest.db’ file at its root.";

// Page-wide: one automatic opening per page load. The answer belongs to whichever discovery screen
// is shown when it arrives, so a remount while it is asked (a new route element, a new key) keeps it.
let autoOpenAttempted = false;
let autoOpenSettled = false;
let autoOpenAnswer: Promise<string | null> | null = null;
let autoOpenAskedWith: string | null = null;
let shownDiscoveries = 0;
export function resetAutoOpenForTests(): void {
  autoOpenAttempted = false;
  autoOpenSettled = false;
  autoOpenAnswer = null;
  autoOpenAskedWith = null;
  shownDiscoveries = 0;
}

const newestBackup = () =>
  invokeCommand('list_existing_backups').then(
    (list) => (Array.isArray(list) && list.length > 0 ? list[0].backupPath : null),
    () => null,
  );

export function useDiscoveryScreen() {
  const navigate = useNavigate();
  const location = useLocation();
  const toast = useToast();
  const backup = useBackup();
  const { status } = useDevicePolling();
  const platform = detectPlatform();
  const freshBackup = !!(location.state as { freshBackup?: boolean } | null)?.freshBackup;
  const [env, setEnv] = useState<EnvCheck | null>(null);
  const [envError, setEnvError] = useState<string | null>(null);
  const [rescanning, setRescanning] = useState(false);
  const [openingExisting, setOpeningExisting] = useState(false);
  const busy = useRef({ rescan: false, open: false });
  const shown = useRef(true);
  const openMac = useMacMessages();

  useEffect(() => {
    shown.current = true;
    if (!isDesktopWindow()) return;
    invokeCommand('check_env').then(
      (result) => shown.current && setEnv(result),
      (e: unknown) => shown.current && setEnvError(isAppError(e) ? e.message : String(e)),
    );
    invokeCommand('count_pending_failed_attachments').then(
      (n) => {
        if (!shown.current || !(n > 0)) return;
        toast.show(`Picking up ${n} ${n === 1 ? 'attachment' : 'attachments'} from a previous run on next sync…`, {
          tone: 'info',
          durationMs: 5000,
        });
      },
      (e: unknown) => logger.warn('count_pending_failed_attachments failed', { target: 'frontend::sync', ...PAGE, error: e }),
    );
    return () => {
      shown.current = false;
    };
  }, [toast]);

  const currentPath = backup.complete?.backupPath ?? null;
  const { restoredRun } = useOrchestrator();
  // Read when the answer comes: whether the backup it was asked with is still the current one, and
  // no run the core still has is being shown (the answer may come after that move, before it lands).
  const stillCurrent = useEffectEvent(() => currentPath === autoOpenAskedWith && restoredRun === null);
  useEffect(() => {
    shownDiscoveries += 1;
    return () => {
      shownDiscoveries -= 1;
    };
  }, []);
  useEffect(() => {
    if (!autoOpenAttempted) {
      if (!isDesktopWindow() || freshBackup || currentPath === MAC_MESSAGES_PATH) return;
      autoOpenAttempted = true;
      autoOpenAskedWith = currentPath;
      autoOpenAnswer = newestBackup();
    }
    if (autoOpenSettled || autoOpenAnswer === null) return;
    let live = true;
    autoOpenAnswer.then((path) => {
      if (autoOpenSettled || (!live && shownDiscoveries > 0)) return;
      autoOpenSettled = true;
      // Dropped when no discovery screen is shown any more or the current backup changed meanwhile.
      if (!live || !stillCurrent() || path === null) return;
      backup.useExistingBackup(path);
      navigate('/selective-chats', { replace: true });
    });
    return () => {
      live = false;
    };
  }, [currentPath, freshBackup, backup, navigate]);

  const state = status?.state;
  useEffect(() => {
    if (state === 'ready' || state === 'needs_pairing' || state === 'locked') navigate('/device');
  }, [state, navigate]);

  const useExisting = async () => {
    if (!isDesktopWindow() || busy.current.open) return;
    busy.current.open = true;
    setOpeningExisting(true);
    try {
      const newest = await newestBackup();
      if (newest !== null) {
        backup.useExistingBackup(newest);
        navigate('/selective-chats');
        return;
      }
      const picked = await dialog.open({ directory: true, title: 'Choose an existing iOS backup folder' });
      if (!picked) return;
      try {
        await invokeCommand('validate_existing_backup', { backupPath: picked });
      } catch (e) {
        logger.warn('validate_existing_backup rejected picked folder', {
          target: 'frontend::backup',
          ...PAGE,
          backupPath: picked,
          detail: isAppError(e) ? e.message : String(e),
        });
        toast.show(NOT_A_BACKUP_TEXT, { tone: 'error', durationMs: 7000 });
        return;
      }
      backup.useExistingBackup(picked);
      navigate('/selective-chats');
    } catch (e) {
      logger.warn('use existing backup picker failed', { target: 'frontend::backup', ...PAGE, error: e });
    } finally {
      busy.current.open = false;
      if (shown.current) setOpeningExisting(false);
    }
  };

  const rescan = async () => {
    if (!isDesktopWindow() || busy.current.rescan) return;
    busy.current.rescan = true;
    setRescanning(true);
    try {
      await restartDevicePolling(PAGE);
    } catch {
      // Not shown: the watch keeps reporting what it sees.
    } finally {
      busy.current.rescan = false;
      if (shown.current) setRescanning(false);
    }
  };

  return {
    platform,
    status,
    state,
    env,
    setEnv,
    envError,
    freshBackup,
    rescanning,
    openingExisting,
    rescan,
    openExisting: useExisting,
    openMac,
  };
}
