// Writes the support bundle to a zip the user picks and says where it went.

import { dialog, invokeCommand, isDesktopWindow, opener } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import type { ToastApi } from '../../ui/ToastService';

export const EXPORT_LOGS_FALLBACK_TEXT = 'Could not export logs — check disk space and permissions.';

const two = (n: number) => String(n).padStart(2, '0');

// The name both log exports propose: "Quillmere-Logs-20240305T143005Z.zip", in UTC.
export function logExportName(now: Date = new Date()): string {
  const stamp =
    String(now.getUTCFullYear()).padStart(4, '0') +
    two(now.getUTCMonth() + 1) +
    two(now.getUTCDate()) +
    'T' +
    two(now.getUTCHours()) +
    two(now.getUTCMinutes()) +
    two(now.getUTCSeconds()) +
    'Z';
  return `Quillmere-Logs-${stamp}.zip`;
}

// Resolves once the export has ended, whatever its outcome; `page` names the caller in log lines.
export async function exportLogsToFile(toast: ToastApi, page: string): Promise<void> {
  const fields = { target: 'frontend::ui', page };
  try {
    const defaultPath = logExportName();
    let destination: string | null = defaultPath;
    if (isDesktopWindow()) {
      destination = await dialog.save({ defaultPath, filters: [{ name: 'Zip', extensions: ['zip'] }] });
      if (destination === null || destination === undefined) return;
    }
    const written = await invokeCommand('export_logs', { destinationPath: destination });
    const reveal = () =>
      opener.revealItemInDir(written).catch((error: unknown) => logger.warn('revealItemInDir failed', { ...fields, error }));
    toast.show(`Exported logs to ${written}`, {
      tone: 'success',
      durationMs: 8000,
      action: isDesktopWindow() ? { label: 'Show in folder', onClick: () => void reveal() } : undefined,
    });
  } catch (error) {
    const text = isAppError(error) || error instanceof Error ? error.message : EXPORT_LOGS_FALLBACK_TEXT;
    logger.warn('export_logs failed', { ...fields, error });
    toast.show(text, { tone: 'error', durationMs: 8000 });
  }
}
