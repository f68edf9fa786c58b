// Whether a backup or a sync source is under way, as the page's stores report them; the sidebar's locks
// and the help button read it.

export interface BackupLike {
  progress: { phase: string } | null;
  complete: unknown;
  error: unknown;
}

export function isBackupRunning({ progress, complete, error }: BackupLike): boolean {
  return progress !== null && !complete && !error && progress.phase !== 'cancelled' && progress.phase !== 'complete';
}

export const isSourceActive = (phase: string | null | undefined) =>
  typeof phase === 'string' && phase !== '' && phase !== 'complete' && phase !== 'failed';
