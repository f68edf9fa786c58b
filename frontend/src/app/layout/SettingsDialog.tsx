// The settings dialog: where backups are saved, the phone copies kept on this computer, and the
// log export for support.

import { Icon } from '../../ui/Icon';
import { Scrim } from '../../ui/Scrim';
import { CopyRow } from './CopyRow';
import { COPIES_FAILED_TEXT } from './settingsShared';
import type { SettingsState } from './useSettingsState';
import { Button } from '../../ui/Button';
import './SettingsDialog.css';

export { COPIES_FAILED_TEXT, COPY_GONE_TEXT } from './settingsShared';
export { EXPORT_FAILED_TEXT } from './useLogExport';
export { useSettingsState, type SettingsState } from './useSettingsState';

function FolderSection({ state }: { state: SettingsState }) {
  return (
    <section>
      <h3 className="settings-dialog__caption">BACKUP FOLDER</h3>
      <div className="settings-dialog__folder">
        <div className="settings-dialog__folder-text">
          <div className="qm-mono settings-dialog__folder-path" data-testid="backup-folder">
            {state.folder || '(loading…)'}
          </div>
          <p className="settings-dialog__note settings-dialog__note--folder">
            Backups stay here. Only the chats you choose are uploaded to Vellomar.
          </p>
        </div>
        <Button variant="ghost" className="settings-dialog__btn-change" disabled={state.saving} onClick={state.change}>
          Change…
        </Button>
      </div>
      {state.folderError !== null && (
        <div role="alert" className="settings-dialog__folder-error">
          <Icon name="info" size={14} stroke={2} /> <span>{state.folderError}</span>
        </div>
      )}
      <p className="settings-dialog__note settings-dialog__note--after">
        You can change this anytime. Backups already saved stay where they are.
      </p>
    </section>
  );
}

function CopiesSection({ state }: { state: SettingsState }) {
  return (
    <section>
      <h3 className="settings-dialog__caption">PHONE COPIES ON THIS COMPUTER</h3>
      <p className="settings-dialog__note settings-dialog__note--before">
        Copies of your iPhone kept in the folder above. Open one to choose more threads to quill, or remove one to free up space on this
        computer.
      </p>
      <div className="settings-dialog__copies">
        {state.copiesLoading && state.copies.length === 0 ? (
          <p className="settings-dialog__note">Loading…</p>
        ) : state.copiesError !== null && state.copies.length === 0 ? (
          <div className="settings-dialog__copies-error">
            <Icon name="alert" size={14} /> <span className="settings-dialog__copies-error-text">{COPIES_FAILED_TEXT}</span>
            <button type="button" className="qm-mono settings-dialog__retry" title="Click to retry" onClick={state.loadCopies}>
              RETRY
            </button>
          </div>
        ) : (
          state.copies.map((copy) => <CopyRow key={copy.backupPath} copy={copy} state={state} />)
        )}
      </div>
    </section>
  );
}

export function SettingsDialog({ state, onClose }: { state: SettingsState; onClose: () => void }) {
  const showCopies = state.copies.length > 0 || state.copiesError !== null;
  return (
    <Scrim raised onClick={onClose} onEscape={onClose}>
      <div role="dialog" aria-modal="true" aria-labelledby="qm-settings-title" className="qm-dialog qm-scroll settings-dialog">
        <button type="button" aria-label="Close settings" onClick={onClose} className="settings-dialog__close">
          <Icon name="x" size={16} />
        </button>
        <div>
          <h2 id="qm-settings-title" className="qm-serif settings-dialog__title">
            Settings
          </h2>
          <p className="settings-dialog__note settings-dialog__note--lead">Choose where Quillmere saves your iPhone backups.</p>
        </div>

        <FolderSection state={state} />
        {showCopies && <CopiesSection state={state} />}

        <section className="settings-dialog__trouble">
          <h3 className="settings-dialog__trouble-title">Having trouble?</h3>
          <p className="settings-dialog__note settings-dialog__note--trouble">
            Save a file of what Quillmere has been doing for the last 7 days, so support can look into it with you.
          </p>
          <Button variant="ghost" className="settings-dialog__btn-export" disabled={state.exporting} onClick={state.exportLogs}>
            <Icon name="download" size={14} /> {state.exporting ? 'Exporting…' : 'Export logs'}
          </Button>
        </section>

        <div className="settings-dialog__actions">
          <Button variant="ghost" disabled={state.saving} onClick={state.restoreDefault}>
            Restore Default Archive Location
          </Button>
          <Button
            variant="primary"
            onClick={() => {
              onClose();
              state.loadCopies();
            }}
          >
            Done
          </Button>
        </div>
      </div>
    </Scrim>
  );
}
