// The settings dialog's log export for support: one save at a time, the saved file shown on request.

import { useRef, useState, type RefObject } from 'react';
import { dialog, invokeCommand, opener } from '../../core/bridge';
import { logger } from '../../core/logger';
import { logExportName } from '../../screens/help/exportLogs';
import { useToast } from '../../ui/ToastService';
import { LOG, messageOr } from './settingsShared';

export const EXPORT_FAILED_TEXT = 'Could not export logs — check disk space and permissions.';

export function useLogExport(live: RefObject<boolean>) {
  const toast = useToast();
  const [exporting, setExporting] = useState(false);
  const exportRunning = useRef(false);

  const exportLogs = async () => {
    if (exportRunning.current) return;
    exportRunning.current = true;
    setExporting(true);
    try {
      const chosen = await dialog.save({ defaultPath: logExportName(), filters: [{ name: 'Zip', extensions: ['zip'] }] });
      if (typeof chosen !== 'string' || chosen === '') return;
      const path = await invokeCommand('export_logs', { destinationPath: chosen });
      toast.show(`Exported logs to ${path}`, {
        tone: 'success',
        durationMs: 8000,
        action: {
          label: 'Show in folder',
          onClick: () => {
            opener.revealItemInDir(path).catch((error: unknown) => logger.warn('revealItemInDir failed', { ...LOG, error }));
          },
        },
      });
    } catch (error) {
      logger.warn('export_logs failed', { ...LOG, error });
      toast.show(messageOr(error, EXPORT_FAILED_TEXT), { tone: 'error', durationMs: 8000 });
    } finally {
      exportRunning.current = false;
      if (live.current) setExporting(false);
    }
  };

  return { exporting, exportLogs };
}
