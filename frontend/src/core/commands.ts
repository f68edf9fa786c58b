// One-line wrappers around the core commands that several screens share.

import { invokeCommand, isDesktopWindow } from './bridge';

export type { ExistingBackup, UpdateOutcome } from './commandMap';

export const listExistingBackups = () => invokeCommand('list_existing_backups');

export const setUpdatePending = (pending: boolean, targetVersion: string | null = null) =>
  invokeCommand('set_update_pending', { pending, targetVersion });

export const takeUpdateOutcome = () => invokeCommand('take_update_outcome');

export const deleteBackup = (backupPath: string) => invokeCommand('delete_backup', { backupPath });

// Outside the window there is no session to end.
export function signOut(): Promise<null> {
  if (!isDesktopWindow()) return Promise.resolve(null);
  return invokeCommand('logout');
}
