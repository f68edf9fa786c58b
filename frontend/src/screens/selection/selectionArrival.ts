// What the selection screen does on arrival: it lifts the toasts clear of its bottom bar, announces
// a fresh backup, and checks how complete the opened backup is.

import { useEffect, useRef, useState } from 'react';
import { isDesktopWindow } from '../../core/bridge';
import { checkBackupCompleteness, type BackupCompleteness } from '../../selection/blocks/commands';
import type { BackupComplete } from '../../state/backup/types';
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

export function useBackupCompleteness(backupPath: string): BackupCompleteness | null {
  const [completeness, setCompleteness] = useState<BackupCompleteness | null>(null);
  useEffect(() => {
    if (!backupPath || !isDesktopWindow()) {
      setCompleteness(null);
      return;
    }
    let current = true;
    checkBackupCompleteness(backupPath).then(
      (result) => current && setCompleteness(result),
      () => current && setCompleteness(null),
    );
    return () => {
      current = false;
    };
  }, [backupPath]);
  return completeness;
}
