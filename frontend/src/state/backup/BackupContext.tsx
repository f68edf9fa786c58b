// The backup run store: starts and cancels the device backup, follows the core's backup events for
// the whole life of the page, and holds the current backup every later screen works on.

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { invokeCommand, isDesktopWindow, listen, type Unlisten } from '../../core/bridge';
import type { EventName, Events } from '../../core/commandMap';
import { logger } from '../../core/logger';
import type { BackupComplete, BackupError, BackupProgress, BackupReconnecting } from '../../core/wire/backup';
import { BACKUP_COMPLETE_KEY } from '../routes';

export { BACKUP_COMPLETE_KEY };

export const EXISTING_BACKUP_UDID = 'existing-backup';
export const MAC_MESSAGES_PATH = 'mac://messages';

const LOG = { target: 'frontend::backup', component: 'BackupContext' } as const;

export interface BackupValue {
  progress: BackupProgress | null;
  complete: BackupComplete | null;
  error: BackupError | null;
  reconnecting: BackupReconnecting | null;
  starting: boolean;
  start: (udid: string, options?: { full?: boolean }) => Promise<void>;
  cancel: () => Promise<void>;
  useExistingBackup: (backupPath: string) => void;
}

const BackupContext = createContext<BackupValue | null>(null);

export function readStoredBackup(): BackupComplete | null {
  try {
    const raw = sessionStorage.getItem(BACKUP_COMPLETE_KEY);
    if (raw === null) return null;
    const parsed: unknown = JSON.parse(raw);
    if (typeof parsed !== 'object' || parsed === null) return null;
    const { backupPath } = parsed as { backupPath?: unknown };
    if (typeof backupPath !== 'string' || backupPath === '') return null;
    return parsed as BackupComplete;
  } catch {
    return null;
  }
}

function storeBackup(value: BackupComplete | null): void {
  try {
    if (value === null) sessionStorage.removeItem(BACKUP_COMPLETE_KEY);
    else sessionStorage.setItem(BACKUP_COMPLETE_KEY, JSON.stringify(value));
  } catch {
    // A full or blocked storage only costs the reload memory.
  }
}

export function BackupProvider({ children }: { children: ReactNode }) {
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [complete, setCompleteState] = useState<BackupComplete | null>(readStoredBackup);
  const [error, setError] = useState<BackupError | null>(null);
  const [reconnecting, setReconnecting] = useState<BackupReconnecting | null>(null);
  const [starting, setStarting] = useState(false);

  const setComplete = useCallback((value: BackupComplete | null) => {
    storeBackup(value);
    setCompleteState(value);
  }, []);

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let gone = false;
    const detachers: Unlisten[] = [];
    const attach = <K extends EventName>(name: K, handler: (payload: Events[K]) => void) => {
      listen(name, (payload) => {
        if (!gone) handler(payload);
      }).then(
        (detach) => (gone ? detach() : detachers.push(detach)),
        (e: unknown) => logger.warn('BackupProvider listener attach failed', { ...LOG, event: name, error: e }),
      );
    };
    attach('backup-progress', (p) => {
      setProgress(p);
      if (p.percent > 0) setReconnecting(null);
      if (p.phase === 'cancelled') setError({ errorCode: 'Cancelled', detail: 'Cancelled by user.', isRetryable: true });
    });
    attach('backup-reconnecting', (r) => setReconnecting(r));
    attach('backup-complete', (c) => {
      setComplete(c);
      setReconnecting(null);
    });
    attach('backup-error', (e) => {
      setError(e);
      setReconnecting(null);
    });
    return () => {
      gone = true;
      for (const detach of detachers.splice(0)) detach();
    };
  }, [setComplete]);

  const start = useCallback(
    async (udid: string, options: { full?: boolean } = {}) => {
      const full = options.full ?? false;
      setStarting(true);
      logger.info('backup initiated', { ...LOG, udid, full });
      try {
        await invokeCommand('start_backup', { udid, full });
        // Events that raced ahead of the answer belong to the run before; wipe them now.
        setProgress(null);
        setComplete(null);
        setError(null);
        setReconnecting(null);
      } finally {
        setStarting(false);
      }
    },
    [setComplete],
  );

  const cancel = useCallback(async () => {
    logger.info('backup cancel requested', LOG);
    try {
      await invokeCommand('cancel_backup');
    } catch (e) {
      logger.warn('cancel_backup failed', { ...LOG, error: e });
    }
  }, []);

  const useExistingBackup = useCallback(
    (backupPath: string) => {
      setComplete({ backupPath, udid: EXISTING_BACKUP_UDID, durationSec: 0 });
      setProgress(null);
      setError(null);
      setReconnecting(null);
    },
    [setComplete],
  );

  const value = useMemo<BackupValue>(
    () => ({ progress, complete, error, reconnecting, starting, start, cancel, useExistingBackup }),
    [progress, complete, error, reconnecting, starting, start, cancel, useExistingBackup],
  );
  return <BackupContext.Provider value={value}>{children}</BackupContext.Provider>;
}

export function useBackup(): BackupValue {
  const value = useContext(BackupContext);
  if (value === null) throw new Error('useBackup must be used inside BackupProvider');
  return value;
}
