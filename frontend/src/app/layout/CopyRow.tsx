// One phone copy in the settings dialog: open it to choose more threads, or remove it after a
// confirmation in place.

import { useState } from 'react';
import type { ExistingBackup } from '../../core/commands';
import { formatDate } from '../../selection/blocks/dates';
import { Icon } from '../../ui/Icon';
import { copyName, type SettingsState } from './useSettingsState';
import { Button } from '../../ui/Button';
import './SettingsDialog.css';

export function CopyRow({ copy, state }: { copy: ExistingBackup; state: SettingsState }) {
  const [lit, setLit] = useState(false);
  const mine = state.busy?.udid === copy.udid;
  const removing = mine && state.busy?.kind === 'removing';
  const name = copyName(copy);

  if (state.confirming === copy.udid) {
    return (
      <div data-testid="copy-confirm" className="settings-dialog__confirm">
        <p className="settings-dialog__confirm-title">Remove the copy of {name} from this computer?</p>
        <p className="qm-mono">{copy.backupPath}</p>
        <div className="settings-dialog__confirm-actions">
          <Button variant="ghost" className="settings-dialog__btn-small" onClick={() => state.setConfirming(null)}>
            Cancel
          </Button>
          <button type="button" className="qm-btn qm-mauve-solid settings-dialog__btn-small" onClick={() => state.removeCopy(copy)}>
            Remove copy
          </button>
        </div>
      </div>
    );
  }

  const rowClass = [
    'settings-dialog__copy-row',
    lit && !mine && 'settings-dialog__copy-row--lit',
    mine && 'settings-dialog__copy-row--busy',
  ]
    .filter(Boolean)
    .join(' ');
  // The whole row opens the copy under the pointer; the keyboard opens it with the row's own button,
  // which sits beside Remove rather than around it.
  return (
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- a pointer shortcut for the open button inside
    <div
      data-testid="copy-row"
      title={mine ? undefined : `Open this copy and choose what to quill · ${copy.backupPath}`}
      onClick={() => !mine && state.openCopy(copy)}
      onMouseEnter={() => setLit(true)}
      onMouseLeave={() => setLit(false)}
      onFocus={() => setLit(true)}
      onBlur={() => setLit(false)}
      className={rowClass}
    >
      <button type="button" tabIndex={mine ? -1 : 0} aria-disabled={mine || undefined} className="settings-dialog__copy-open">
        <Icon name="phone" size={16} color="var(--muted)" />
        <span className="settings-dialog__copy-text">
          <span className="settings-dialog__copy-name">{name}</span>
          <span className="settings-dialog__copy-date">
            {formatDate(copy.takenAt, undefined, { dateStyle: 'medium', timeStyle: 'short' }, 'datetime')}
          </span>
        </span>
      </button>
      <button
        type="button"
        tabIndex={mine ? -1 : 0}
        onClick={(e) => {
          e.stopPropagation();
          state.setConfirming(copy.udid);
        }}
        className="settings-dialog__remove"
      >
        <Icon name="trash" size={12} /> {removing ? 'Removing…' : 'Remove'}
      </button>
    </div>
  );
}
