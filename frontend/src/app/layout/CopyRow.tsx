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
      className={rowClass}
    >
      <Icon name="phone" size={16} color="var(--muted)" />
      <div className="settings-dialog__copy-text">
        <div className="settings-dialog__copy-name">{name}</div>
        <div className="settings-dialog__copy-date">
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
        className="settings-dialog__remove"
      >
        <Icon name="trash" size={12} /> {removing ? 'Removing…' : 'Remove'}
      </button>
    </div>
  );
}
