// The settings dialog's state: the backup folder, the phone copies kept on this computer and the
// log export.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { dialog, invokeCommand, isDesktopWindow } from '../../core/bridge';
import { deleteBackup, listExistingBackups, type ExistingBackup } from '../../core/commands';
import { logger } from '../../core/logger';
import { detectPlatform } from '../../core/platform';
import { useBackup } from '../../state/backup/BackupContext';
import { ROUTES } from '../../state/routes';
import { useToast } from '../../ui/ToastService';
import { stripBackupDirPrefix } from './navigation';
import { COPIES_FAILED_TEXT, COPY_GONE_TEXT, LOG, messageOr } from './settingsShared';
import { useLogExport } from './useLogExport';

const samplePath = () => (detectPlatform() === 'macos' ? '/Users/you/Quillmere' : 'C:\\Users\\You\\Quillmere');

export const copyName = (c: ExistingBackup) => c.deviceName || c.udid;

type Busy = { udid: string; kind: 'opening' | 'removing' } | null;

// The dialog's state lives as long as the sidebar: the folder and the copies load before it opens.
export function useSettingsState(open: boolean, close: () => void) {
  const navigate = useNavigate();
  const toast = useToast();
  const backup = useBackup();
  const desktop = isDesktopWindow();
  const [folder, setFolder] = useState(desktop ? '' : samplePath());
  const [saving, setSaving] = useState(false);
  const [folderError, setFolderError] = useState<string | null>(null);
  const [copies, setCopies] = useState<ExistingBackup[]>([]);
  const [copiesLoading, setCopiesLoading] = useState(desktop);
  const [copiesError, setCopiesError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const live = useRef(true);
  const opening = useRef(false);
  const { exporting, exportLogs } = useLogExport(live);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const loadFolder = useCallback(() => {
    if (!isDesktopWindow()) return;
    invokeCommand('get_backup_dir').then(
      (dir) => live.current && setFolder(typeof dir === 'string' ? dir : ''),
      (error: unknown) => logger.warn('get_backup_dir failed', { ...LOG, error }),
    );
  }, []);

  // Only the answer sets state: the effects below start it, with the loading flag already raised.
  const fetchCopies = useCallback(() => {
    if (!isDesktopWindow()) return;
    listExistingBackups()
      .then((list) => {
        if (!live.current) return;
        setCopies(Array.isArray(list) ? list : []);
        setCopiesError(null);
      })
      .catch((error: unknown) => {
        logger.warn('listExistingBackups failed', { ...LOG, error });
        if (!live.current) return;
        setCopiesError(messageOr(error, COPIES_FAILED_TEXT));
        setCopies([]);
      })
      .finally(() => live.current && setCopiesLoading(false));
  }, []);

  const loadCopies = useCallback(() => {
    if (!isDesktopWindow()) return;
    setCopiesLoading(true);
    fetchCopies();
  }, [fetchCopies]);

  // Opening clears the last folder error, closing drops a pending confirmation; the copies load
  // again on opening and whenever a backup completes.
  const [seen, setSeen] = useState({ open, complete: backup.complete });
  if (seen.open !== open || seen.complete !== backup.complete) {
    setSeen({ open, complete: backup.complete });
    if (open !== seen.open) {
      if (open) setFolderError(null);
      else setConfirming(null);
    }
    if (desktop && ((open && !seen.open) || seen.complete !== backup.complete)) setCopiesLoading(true);
  }

  useEffect(() => {
    loadFolder();
  }, [open, loadFolder]);

  useEffect(() => {
    if (open) fetchCopies();
  }, [open, fetchCopies]);

  // At mount (the first run) and whenever a backup completes.
  useEffect(() => {
    fetchCopies();
  }, [backup.complete, fetchCopies]);

  const save = async (path: string) => {
    setSaving(true);
    setFolderError(null);
    try {
      await invokeCommand('set_backup_dir', { path });
      if (live.current) setFolder(path);
    } catch (error) {
      logger.warn('set_backup_dir failed', { ...LOG, error });
      if (live.current) setFolderError(stripBackupDirPrefix(messageOr(error, 'Could not save that path.')));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const change = async () => {
    setFolderError(null);
    if (!isDesktopWindow()) {
      const typed = window.prompt('Enter new save path:', folder);
      if (typed) setFolder(typed);
      return;
    }
    let picked: string | null;
    try {
      picked = await dialog.open({ directory: true, title: 'Choose a folder for your archive', defaultPath: folder || undefined });
    } catch (error) {
      logger.warn('folder picker failed', { ...LOG, error });
      setFolderError(messageOr(error, 'Could not open the folder picker.'));
      return;
    }
    if (typeof picked === 'string' && picked !== '') await save(picked);
  };

  const restoreDefault = async () => {
    if (!isDesktopWindow()) return;
    setSaving(true);
    setFolderError(null);
    try {
      await invokeCommand('set_backup_dir', { path: '' });
      const dir = await invokeCommand('get_backup_dir');
      if (live.current) setFolder(typeof dir === 'string' ? dir : '');
    } catch (error) {
      logger.warn('reset backup_dir failed', { ...LOG, error });
      if (live.current) setFolderError(stripBackupDirPrefix(messageOr(error, 'Could not reset to default.')));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const openCopy = async (copy: ExistingBackup) => {
    if (opening.current || busy !== null) return;
    opening.current = true;
    setBusy({ udid: copy.udid, kind: 'opening' });
    try {
      await invokeCommand('validate_existing_backup', { backupPath: copy.backupPath });
      backup.useExistingBackup(copy.backupPath);
      close();
      navigate(ROUTES.SELECTIVE);
    } catch (error) {
      logger.warn('validate_existing_backup rejected sidebar pick', {
        ...LOG,
        target: 'frontend::backup',
        backupPath: copy.backupPath,
        error,
      });
      toast.show(COPY_GONE_TEXT, { tone: 'error', durationMs: 7000 });
      loadCopies();
    } finally {
      opening.current = false;
      if (live.current) setBusy(null);
    }
  };

  const removeCopy = async (copy: ExistingBackup) => {
    setConfirming(null);
    setBusy({ udid: copy.udid, kind: 'removing' });
    try {
      await deleteBackup(copy.backupPath);
      toast.show(`Removed the local copy from ${copyName(copy)}. Your Vellomar archive is unaffected.`, {
        tone: 'success',
        durationMs: 4500,
      });
      loadCopies();
    } catch (error) {
      logger.error('delete backup failed', { ...LOG, backupPath: copy.backupPath, error });
      toast.show(messageOr(error, 'Failed to delete backup.'), { tone: 'error', durationMs: 6000 });
    } finally {
      if (live.current) setBusy(null);
    }
  };

  return {
    folder,
    saving,
    folderError,
    copies,
    copiesLoading,
    copiesError,
    busy,
    confirming,
    setConfirming,
    exporting,
    change,
    restoreDefault,
    openCopy,
    removeCopy,
    exportLogs,
    loadCopies,
  };
}

export type SettingsState = ReturnType<typeof useSettingsState>;
