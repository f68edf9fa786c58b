// The settings dialog: where backups are saved, the phone copies kept on this computer, and the
// log export for support.

import { useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import { useNavigate } from 'react-router';
import { dialog, invokeCommand, isDesktopWindow, opener } from '../../core/bridge';
import { deleteBackup, listExistingBackups, type ExistingBackup } from '../../core/commands';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { detectPlatform } from '../../core/platform';
import { logExportName } from '../../screens/help/exportLogs';
import { formatDate } from '../../selection/blocks/dates';
import { useBackup } from '../../state/backup/BackupContext';
import { Icon } from '../../ui/Icon';
import { useToast } from '../../ui/ToastService';
import { ROUTES } from '../routes';
import { stripBackupDirPrefix } from './navigation';
import { Scrim } from '../../ui/Scrim';

const LOG = { target: 'frontend::ui', component: 'Sidebar' } as const;

export const COPY_GONE_TEXT =
  "That folder doesn't look like an iOS backup anymore. It may have been moved or deleted outside Quillmere.";
export const EXPORT_FAILED_TEXT = 'Could not export logs — check disk space and permissions.';
export const COPIES_FAILED_TEXT = 'Could not load your phone copies.';

const messageOr = (e: unknown, fallback: string) => (isAppError(e) && e.message ? e.message : fallback);

const samplePath = () => (detectPlatform() === 'macos' ? '/Users/you/Quillmere' : 'C:\\Users\\You\\Quillmere');

const copyName = (c: ExistingBackup) => c.deviceName || c.udid;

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
  const [exporting, setExporting] = useState(false);
  const live = useRef(true);
  const opening = useRef(false);
  const exportRunning = useRef(false);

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

  const loadCopies = useCallback(() => {
    if (!isDesktopWindow()) return;
    setCopiesLoading(true);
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

  useEffect(() => {
    loadFolder();
    if (open) setFolderError(null);
    else setConfirming(null);
  }, [open, loadFolder]);

  useEffect(() => {
    if (open) loadCopies();
  }, [open, loadCopies]);

  // At mount (the first run) and whenever a backup completes.
  useEffect(() => {
    loadCopies();
  }, [backup.complete, loadCopies]);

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

const caption: CSSProperties = { fontSize: 11, fontWeight: 600, letterSpacing: 0.8, color: 'var(--muted)', margin: '0 0 8px' };
const note: CSSProperties = { fontSize: 12, color: 'var(--muted)', margin: 0, lineHeight: 1.5 };

function CopyRow({ copy, state }: { copy: ExistingBackup; state: SettingsState }) {
  const [lit, setLit] = useState(false);
  const mine = state.busy?.udid === copy.udid;
  const removing = mine && state.busy?.kind === 'removing';
  const name = copyName(copy);

  if (state.confirming === copy.udid) {
    return (
      <div
        data-testid="copy-confirm"
        style={{ padding: '12px 14px', borderRadius: 12, background: 'rgba(220, 90, 80, 0.10)', border: '1px solid rgba(220, 90, 80, 0.45)' }}
      >
        <p style={{ margin: 0, fontSize: 13, fontWeight: 600 }}>Remove the copy of {name} from this computer?</p>
        <p className="qm-mono" style={{ margin: '4px 0 10px', fontSize: 11, color: 'var(--muted)', wordBreak: 'break-all' }}>
          {copy.backupPath}
        </p>
        <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
          <button type="button" className="qm-btn qm-btn-ghost" style={{ padding: '6px 14px' }} onClick={() => state.setConfirming(null)}>
            Cancel
          </button>
          <button type="button" className="qm-btn qm-mauve-solid" style={{ padding: '6px 14px' }} onClick={() => state.removeCopy(copy)}>
            Remove copy
          </button>
        </div>
      </div>
    );
  }

  return (
    <div
      role="button"
      data-testid="copy-row"
      tabIndex={mine ? -1 : 0}
      aria-disabled={mine || undefined}
      title={mine ? undefined : `Open this copy and choose what to quill · ${copy.backupPath}`}
      onClick={() => !mine && state.openCopy(copy)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !mine && e.target === e.currentTarget) state.openCopy(copy);
      }}
      onMouseEnter={() => setLit(true)}
      onMouseLeave={() => setLit(false)}
      onFocus={() => setLit(true)}
      onBlur={() => setLit(false)}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        padding: '9px 10px',
        borderRadius: 10,
        background: lit && !mine ? 'rgba(214,169,93,0.10)' : 'transparent',
        opacity: mine ? 0.55 : 1,
        cursor: mine ? 'wait' : 'pointer',
        pointerEvents: mine ? 'none' : undefined,
      }}
    >
      <Icon name="phone" size={16} color="var(--muted)" />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 13, fontWeight: 600, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{name}</div>
        <div style={{ fontSize: 11.5, color: 'var(--muted)' }}>
          {formatDate(copy.takenAt, undefined, { dateStyle: 'medium', timeStyle: 'short' }, 'datetime')}
        </div>
      </div>
      <button
        type="button"
        tabIndex={mine ? -1 : 0}
        onClick={(e) => {
          e.stopPropagation();
          state.setConfirming(copy.udid);
        }}
        style={{
          display: 'inline-flex',
          alignItems: 'center',
          gap: 5,
          padding: '4px 10px',
          borderRadius: 999,
          border: '1px solid var(--line-strong)',
          background: 'transparent',
          color: 'var(--mauve)',
          fontSize: 11.5,
          fontWeight: 600,
          cursor: 'pointer',
          flexShrink: 0,
        }}
      >
        <Icon name="trash" size={12} /> {removing ? 'Removing…' : 'Remove'}
      </button>
    </div>
  );
}

export function SettingsDialog({ state, onClose }: { state: SettingsState; onClose: () => void }) {
  const showCopies = state.copies.length > 0 || state.copiesError !== null;
  return (
    <Scrim raised onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="qm-settings-title"
        className="qm-dialog qm-scroll"
        onClick={(e) => e.stopPropagation()}
        style={{
          position: 'relative',
          width: 520,
          maxWidth: '100%',
          maxHeight: 'calc(100vh - 32px)',
          overflowY: 'auto',
          boxSizing: 'border-box',
          background: 'var(--paper)',
          color: 'var(--ink)',
          borderRadius: 18,
          border: '1px solid var(--line-strong)',
          boxShadow: '0 30px 80px -20px rgba(0,0,0,0.45)',
          padding: '26px 28px 22px',
          display: 'flex',
          flexDirection: 'column',
          gap: 16,
        }}
      >
        <button
          type="button"
          aria-label="Close settings"
          onClick={onClose}
          style={{ position: 'absolute', top: 16, right: 16, border: 'none', background: 'transparent', color: 'var(--muted)', cursor: 'pointer', padding: 4 }}
        >
          <Icon name="x" size={16} />
        </button>
        <div>
          <h2 id="qm-settings-title" className="qm-serif" style={{ margin: 0, fontSize: 24, fontWeight: 500 }}>
            Settings
          </h2>
          <p style={{ ...note, fontSize: 13, marginTop: 4 }}>Choose where Quillmere saves your iPhone backups.</p>
        </div>

        <section>
          <h3 style={caption}>BACKUP FOLDER</h3>
          <div style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '12px 14px', borderRadius: 12, background: 'var(--cream)', border: '1px solid var(--line)' }}>
            <div style={{ flex: 1, minWidth: 0 }}>
              <div className="qm-mono" data-testid="backup-folder" style={{ fontSize: 12, wordBreak: 'break-all' }}>
                {state.folder || '(loading…)'}
              </div>
              <p style={{ ...note, fontSize: 11.5, marginTop: 4 }}>Backups stay here. Only the chats you choose are uploaded to Vellomar.</p>
            </div>
            <button type="button" className="qm-btn qm-btn-ghost" disabled={state.saving} onClick={state.change} style={{ padding: '7px 14px', flexShrink: 0 }}>
              Change…
            </button>
          </div>
          {state.folderError !== null && (
            <div
              role="alert"
              style={{ display: 'flex', gap: 8, alignItems: 'flex-start', marginTop: 8, padding: '9px 12px', borderRadius: 10, background: 'var(--mauve-soft)', color: 'var(--mauve)', fontSize: 12.5 }}
            >
              <Icon name="info" size={14} stroke={2} /> <span>{state.folderError}</span>
            </div>
          )}
          <p style={{ ...note, marginTop: 8 }}>You can change this anytime. Backups already saved stay where they are.</p>
        </section>

        {showCopies && (
          <section>
            <h3 style={caption}>PHONE COPIES ON THIS COMPUTER</h3>
            <p style={{ ...note, marginBottom: 8 }}>
              Copies of your iPhone kept in the folder above. Open one to choose more threads to quill, or remove one to free up space on this computer.
            </p>
            <div style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
              {state.copiesLoading && state.copies.length === 0 ? (
                <p style={note}>Loading…</p>
              ) : state.copiesError !== null && state.copies.length === 0 ? (
                <div style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12.5, color: 'var(--mauve)' }}>
                  <Icon name="alert" size={14} /> <span style={{ flex: 1 }}>{COPIES_FAILED_TEXT}</span>
                  <button
                    type="button"
                    className="qm-mono"
                    title="Click to retry"
                    onClick={state.loadCopies}
                    style={{ border: 'none', background: 'transparent', color: 'var(--gold-ink)', fontSize: 11, fontWeight: 600, cursor: 'pointer' }}
                  >
                    RETRY
                  </button>
                </div>
              ) : (
                state.copies.map((copy) => <CopyRow key={copy.backupPath} copy={copy} state={state} />)
              )}
            </div>
          </section>
        )}

        <section style={{ padding: '14px 16px', borderRadius: 12, border: '1px solid var(--line)' }}>
          <h3 style={{ margin: 0, fontSize: 13.5, fontWeight: 600 }}>Having trouble?</h3>
          <p style={{ ...note, margin: '4px 0 10px' }}>
            Save a file of what Quillmere has been doing for the last 7 days, so support can look into it with you.
          </p>
          <button type="button" className="qm-btn qm-btn-ghost" disabled={state.exporting} onClick={state.exportLogs} style={{ padding: '7px 14px' }}>
            <Icon name="download" size={14} /> {state.exporting ? 'Exporting…' : 'Export logs'}
          </button>
        </section>

        <div style={{ display: 'flex', flexWrap: 'wrap', justifyContent: 'space-between', gap: 10 }}>
          <button type="button" className="qm-btn qm-btn-ghost" disabled={state.saving} onClick={state.restoreDefault}>
            Restore Default Archive Location
          </button>
          <button
            type="button"
            className="qm-btn qm-btn-primary"
            onClick={() => {
              onClose();
              state.loadCopies();
            }}
          >
            Done
          </button>
        </div>
      </div>
    </Scrim>
  );
}
