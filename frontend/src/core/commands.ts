// One-line wrappers around the core commands that several screens share.

import { invokeCommand, isDesktopWindow } from './bridge';

// One backup folder found on this computer, newest first in the list.
export interface ExistingBackup {
  backupPath: string;
  udid: string;
  takenAt: string;
  deviceName?: string | null;
}

export interface UpdateOutcome {
  installed: boolean;
  fromVersion: string;
  toVersion: string;
}

export const listExistingBackups = () => invokeCommand<ExistingBackup[]>('list_existing_backups');

export const setUpdatePending = (pending: boolean, targetVersion: string | null = null) =>
  invokeCommand<null>('set_update_pending', { pending, targetVersion });

export const takeUpdateOutcome = () => invokeCommand<UpdateOutcome | null>('take_update_outcome');

export const deleteBackup = (backupPath: string) => invokeCommand<null>('delete_backup', { backupPath });

// Outside the window there is no session to end.
export function signOut(): Promise<null> {
  if (!isDesktopWindow()) return Promise.resolve(null);
  return invokeCommand<null>('logout');
}
