// What the selection screen does on arrival: it lifts the toasts clear of its bottom bar, announces
// a fresh backup, and checks how complete the opened backup is.

import { useEffect, useRef, useState } from 'react';
import { isDesktopWindow } from '../../core/bridge';
import type { BackupComplete } from '../../core/wire/backup';
import type { BackupCompleteness } from '../../core/wire/selection';
import { checkBackupCompleteness } from '../../selection/blocks/commands';
import { useToast } from '../../ui/ToastService';
import { arrivalToastText } from './selectionModel';

/** `complete` is the backup just made when the screen opens on its summary, else null. */
export function useSelectionArrival(complete: BackupComplete | null, macMode: boolean) {
  const toast = useToast();
  // Arrival: the toasts clear the bottom bar while the screen is shown, and a fresh backup is announced.
  const announced = useRef(false);
  useEffect(() => {
    const root = document.documentElement;
    root.style.setProperty('--qm-toast-bottom', '88px');
    return () => {
      root.style.removeProperty('--qm-toast-bottom');
    };
  }, []);
  useEffect(() => {
    if (announced.current || !complete) return;
    announced.current = true;
    toast.show(arrivalToastText(macMode, complete.durationSec), { tone: 'success', durationMs: 5500 });
  }, [complete, macMode, toast]);
}

// Only the opened backup's answer counts: another backup's would tell of the wrong files.
export function useBackupCompleteness(backupPath: string): BackupCompleteness | null {
  const [answer, setAnswer] = useState<{ backupPath: string; completeness: BackupCompleteness | null } | null>(null);
  const asked = !!backupPath && isDesktopWindow();
  useEffect(() => {
    if (!asked) return;
    let current = true;
    checkBackupCompleteness(backupPath).then(
      (result) => current && setAnswer({ backupPath, completeness: result }),
      () => current && setAnswer({ backupPath, completeness: null }),
    );
    return () => {
      current = false;
    };
  }, [asked, backupPath]);
  return asked && answer?.backupPath === backupPath ? answer.completeness : null;
}
