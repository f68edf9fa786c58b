// Which backup the picker reads (its device and date) and a way to open another one of those on this
// computer.

import { useEffect, useState } from 'react';
import { isDesktopWindow, invokeCommand } from '../../core/bridge';
import { listExistingBackups, type ExistingBackup } from '../../core/commands';
import { logger } from '../../core/logger';
import { useBackup } from '../../state/backup/BackupContext';
import { Button } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import { useToast } from '../../ui/ToastService';
import './OpenBackup.css';

const LOG = { target: 'frontend::backup', component: 'OpenBackup' } as const;

// Also the settings dialog's text for a copy that no longer validates.
export const COPY_GONE_TEXT = "That folder doesn't look like an iOS backup anymore. It may have been moved or deleted outside Quillmere.";

const nameOf = (copy: ExistingBackup) => copy.deviceName || copy.udid;

export function backupDateText(takenAt: string): string {
  const at = new Date(takenAt);
  if (Number.isNaN(at.getTime())) return takenAt;
  return at.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

export function OpenBackup({ backupPath }: { backupPath: string }) {
  const backup = useBackup();
  const toast = useToast();
  const [copies, setCopies] = useState<ExistingBackup[]>([]);
  const [choosing, setChoosing] = useState(false);

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let live = true;
    listExistingBackups().then(
      (list) => {
        if (live) setCopies(Array.isArray(list) ? list : []);
      },
      (error: unknown) => logger.warn('list_existing_backups failed on the picker', { ...LOG, error }),
    );
    return () => {
      live = false;
    };
  }, [backupPath]);

  const open = copies.find((c) => c.backupPath === backupPath);
  if (!open) return null;
  const others = copies.filter((c) => c.backupPath !== backupPath);

  const choose = async (copy: ExistingBackup) => {
    setChoosing(false);
    try {
      await invokeCommand('validate_existing_backup', { backupPath: copy.backupPath });
      backup.useExistingBackup(copy.backupPath);
    } catch (error) {
      logger.warn('validate_existing_backup rejected the picker pick', { ...LOG, backupPath: copy.backupPath, error });
      toast.show(COPY_GONE_TEXT, { tone: 'error', durationMs: 7000 });
    }
  };

  return (
    <div className="open-backup" data-testid="open-backup">
      <span>
        Reading the backup of <b>{nameOf(open)}</b> from {backupDateText(open.takenAt)}
      </span>
      {others.length > 0 && (
        <Button variant="ghost" onClick={() => setChoosing(true)}>
          Choose another backup
        </Button>
      )}
      {choosing && (
        <Dialog
          label="Choose another backup"
          title="Choose another backup"
          icon="fileText"
          onClose={() => setChoosing(false)}
          actions={
            <Button variant="ghost" onClick={() => setChoosing(false)}>
              Cancel
            </Button>
          }
        >
          {others.map((copy) => (
            <div key={copy.backupPath} className="open-backup__row">
              <span>
                {nameOf(copy)} · {backupDateText(copy.takenAt)}
              </span>
              <Button
                variant="gold"
                aria-label={`Open the backup of ${nameOf(copy)} from ${backupDateText(copy.takenAt)}`}
                onClick={() => void choose(copy)}
              >
                Open
              </Button>
            </div>
          ))}
        </Dialog>
      )}
    </div>
  );
}
