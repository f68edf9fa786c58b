// The update card above the account row and the update dialog over the page.

import type { CSSProperties } from 'react';
import { Icon } from '../ui/Icon';
import type { UpdateFlow } from './useUpdateFlow';
import { Scrim } from '../ui/Scrim';

// A gold dot with a halo that pulses out of it; the dot itself stays put.
export function PulseDot({ size, periodS, style, testId }: { size: number; periodS: number; style?: CSSProperties; testId?: string }) {
  return (
    <span aria-hidden="true" data-testid={testId} style={{ position: 'absolute', width: size, height: size, ...style }}>
      <span style={{ position: 'absolute', inset: 0, borderRadius: '50%', background: 'var(--gold)', animation: `qm-pulse ${periodS}s ease-out infinite` }} />
      <span style={{ position: 'absolute', inset: 0, borderRadius: '50%', background: 'var(--gold)' }} />
    </span>
  );
}

export function UpdateCard({ version, onOpen }: { version: string; onOpen: () => void }) {
  return (
    <button
      type="button"
      data-testid="update-card"
      className="qm-fade-up"
      onClick={onOpen}
      style={{
        position: 'relative',
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        width: '100%',
        padding: '10px 12px 10px 10px',
        borderRadius: 12,
        border: '1px solid var(--gold)',
        background: 'var(--cream)',
        color: 'var(--ink)',
        boxShadow: '0 8px 20px -10px rgba(214,169,93,0.7)',
        cursor: 'pointer',
        textAlign: 'left',
      }}
    >
      <span
        aria-hidden="true"
        style={{ width: 28, height: 28, borderRadius: '50%', background: 'var(--gold)', color: '#fff', display: 'inline-flex', alignItems: 'center', justifyContent: 'center', flexShrink: 0 }}
      >
        <Icon name="sparkle" size={14} stroke={2} />
      </span>
      <span style={{ minWidth: 0 }}>
        <span className="qm-mono" style={{ display: 'block', fontSize: 9, letterSpacing: 0.8, color: 'var(--gold-ink)' }}>
          NEW · v{version}
        </span>
        <span style={{ display: 'block', fontSize: 12, fontWeight: 600, lineHeight: 1.3, marginTop: 1 }}>Version {version} is ready</span>
        <span style={{ display: 'block', fontSize: 11, color: 'var(--mauve)', marginTop: 1 }}>Tap to update →</span>
      </span>
      <PulseDot size={7} periodS={2.2} style={{ top: 8, right: 8 }} />
    </button>
  );
}

const captionStyle: CSSProperties = { margin: 0, fontSize: 10.5, letterSpacing: 1.2, color: 'var(--gold-ink)' };

export function UpdateDialog({ flow }: { flow: UpdateFlow }) {
  const { available, checking, checkFailed, installRunning, downloading, installing, percent } = flow;

  const caption = checking
    ? 'CHECKING FOR UPDATES…'
    : available
      ? `UPDATE AVAILABLE · v${available.version}`
      : checkFailed
        ? 'COULDN’T CHECK FOR UPDATES'
        : 'YOU’RE UP TO DATE';
  const [lead, emphasis] = available ? ['A new ', 'quill.'] : checkFailed && !checking ? ['Try again ', 'later.'] : ['You’re on the ', 'latest.'];
  const line = available?.date ? `Released ${available.date.slice(0, 10)}` : `Current version v${flow.version}`;
  const leftLabel = installRunning ? 'Cancel' : available ? 'Later' : 'Close';
  const rightLabel = installing ? 'Installing…' : downloading ? 'Downloading…' : 'Update now';

  return (
    <Scrim raised testId="update-backdrop" onClick={flow.closeDialog}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="qm-update-title"
        className="qm-dialog"
        onClick={(e) => e.stopPropagation()}
        style={{
          width: 480,
          maxWidth: '100%',
          maxHeight: 'calc(100vh - 32px)',
          boxSizing: 'border-box',
          display: 'flex',
          flexDirection: 'column',
          gap: 14,
          padding: '26px 28px 22px',
          borderRadius: 18,
          border: '1px solid var(--line-strong)',
          background: 'var(--paper)',
          color: 'var(--ink)',
          boxShadow: '0 30px 80px -20px rgba(0,0,0,0.45)',
        }}
      >
        <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          <span
            aria-hidden="true"
            style={{ width: 30, height: 30, borderRadius: '50%', background: 'var(--qm-brand-disc)', color: '#fff', display: 'inline-flex', alignItems: 'center', justifyContent: 'center', flexShrink: 0 }}
          >
            <Icon name={checking ? 'refresh' : 'sparkle'} size={15} stroke={2} />
          </span>
          <p className="qm-mono" data-testid="update-caption" style={captionStyle}>
            {caption}
          </p>
        </div>
        <div>
          <h2 id="qm-update-title" className="qm-serif" style={{ margin: 0, fontSize: 26, fontWeight: 500, lineHeight: 1.2 }}>
            {lead}
            <em>{emphasis}</em>
          </h2>
          <p data-testid="update-line" style={{ margin: '6px 0 0', fontSize: 13, color: 'var(--muted)' }}>
            {line}
          </p>
        </div>
        {available?.notes && (
          <div
            data-testid="update-notes"
            className="qm-scroll"
            style={{
              maxHeight: 220,
              overflowY: 'auto',
              whiteSpace: 'pre-wrap',
              fontSize: 13,
              lineHeight: 1.55,
              padding: '12px 14px',
              borderRadius: 12,
              background: 'var(--cream)',
              border: '1px solid var(--line)',
            }}
          >
            {available.notes}
          </div>
        )}
        {downloading && (
          <div data-testid="update-progress">
            <div style={{ fontSize: 12.5, fontWeight: 500, marginBottom: 6 }}>{installing ? 'Installing…' : `Downloading… ${percent}%`}</div>
            <div
              role="progressbar"
              aria-label="Update download"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
              style={{ height: 6, borderRadius: 999, background: 'var(--mist)', boxShadow: 'inset 0 0 0 1px var(--line)', overflow: 'hidden' }}
            >
              <div style={{ height: '100%', width: `${percent}%`, borderRadius: 999, background: 'var(--gold)', transition: 'width 200ms ease-out' }} />
            </div>
          </div>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 10, marginTop: 4 }}>
          <button
            type="button"
            className="qm-btn qm-btn-ghost"
            disabled={installRunning && installing}
            onClick={installRunning ? flow.cancelDownload : flow.closeDialog}
          >
            {leftLabel}
          </button>
          {available && (
            <button type="button" className="qm-btn qm-btn-gold" disabled={installRunning} onClick={flow.installNow}>
              {rightLabel}
            </button>
          )}
        </div>
      </div>
    </Scrim>
  );
}
