// The update card above the account row and the update dialog over the page.

import { Icon } from '../ui/Icon';
import type { UpdateFlow } from './useUpdateFlow';
import { Scrim } from '../ui/Scrim';
import { Button } from '../ui/Button';
import './UpdateDialog.css';

// A gold dot with a halo that pulses out of it; the dot itself stays put. Its place, size and beat
// (`--pulse-period`) are the caller's class's.
export function PulseDot({ className, testId }: { className?: string; testId?: string }) {
  return (
    <span aria-hidden="true" data-testid={testId} className={`update-dialog__pulse${className ? ` ${className}` : ''}`}>
      <span className="update-dialog__pulse-halo" />
      <span className="update-dialog__pulse-core" />
    </span>
  );
}

export function UpdateCard({ version, onOpen }: { version: string; onOpen: () => void }) {
  return (
    <button type="button" data-testid="update-card" className="qm-fade-up update-card" onClick={onOpen}>
      <span aria-hidden="true" className="update-card__icon">
        <Icon name="sparkle" size={14} stroke={2} />
      </span>
      <span className="update-card__text">
        <span className="qm-mono update-card__tag">NEW · v{version}</span>
        <span className="update-card__title">Version {version} is ready</span>
        <span className="update-card__hint">Tap to update →</span>
      </span>
      <PulseDot className="update-dialog__card-dot" />
    </button>
  );
}

export function UpdateDialog({ flow }: { flow: UpdateFlow }) {
  const { available, checking, checkFailed, noUpdater, installRunning, downloading, installing, percent } = flow;
  const failed = checkFailed && !noUpdater;

  const caption = checking
    ? 'CHECKING FOR UPDATES…'
    : available
      ? `UPDATE AVAILABLE · v${available.version}`
      : failed
        ? 'COULDN’T CHECK FOR UPDATES'
        : checkFailed
          ? 'NO AUTOMATIC UPDATES'
          : 'YOU’RE UP TO DATE';
  const [lead, emphasis] = available
    ? ['A new ', 'quill.']
    : checkFailed && !checking
      ? noUpdater
        ? ['This build has no ', 'automatic updates.']
        : ['Try again ', 'later.']
      : ['You’re on the ', 'latest.'];
  const line = available?.date ? `Released ${available.date.slice(0, 10)}` : `Current version v${flow.version}`;
  const leftLabel = installRunning ? 'Cancel' : available ? 'Later' : 'Close';
  const rightLabel = installing ? 'Installing…' : downloading ? 'Downloading…' : 'Update now';

  return (
    <Scrim raised testId="update-backdrop" onClick={flow.closeDialog} onEscape={installRunning ? undefined : flow.closeDialog}>
      <div role="dialog" aria-modal="true" aria-labelledby="qm-update-title" className="qm-dialog update-dialog">
        <div className="update-dialog__head">
          <span aria-hidden="true" className="update-dialog__disc">
            <Icon name={checking ? 'refresh' : 'sparkle'} size={15} stroke={2} />
          </span>
          <p className="qm-mono update-dialog__caption" data-testid="update-caption">
            {caption}
          </p>
        </div>
        <div>
          <h2 id="qm-update-title" className="qm-serif update-dialog__title">
            {lead}
            <em>{emphasis}</em>
          </h2>
          <p data-testid="update-line" className="update-dialog__line">
            {line}
          </p>
        </div>
        {available?.notes && (
          <div data-testid="update-notes" className="qm-scroll update-dialog__notes">
            {available.notes}
          </div>
        )}
        {downloading && (
          <div data-testid="update-progress">
            <div className="update-dialog__progress-label">{installing ? 'Installing…' : `Downloading… ${percent}%`}</div>
            <div
              role="progressbar"
              aria-label="Update download"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
              className="update-dialog__track"
            >
              <div className="update-dialog__fill" style={{ width: `${percent}%` }} />
            </div>
          </div>
        )}
        <div className="update-dialog__actions">
          <Button variant="ghost" disabled={installRunning && installing} onClick={installRunning ? flow.cancelDownload : flow.closeDialog}>
            {leftLabel}
          </Button>
          {available && (
            <Button variant="gold" disabled={installRunning} onClick={flow.installNow}>
              {rightLabel}
            </Button>
          )}
        </div>
      </div>
    </Scrim>
  );
}
