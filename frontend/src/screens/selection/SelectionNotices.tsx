import { Icon } from '../../ui/Icon';
import { partialBackupText, staleBackupTexts } from './selectionModel';

export const GUIDANCE_DISMISSED_KEY = 'qm_selective_firstrun_dismissed';

const closeButton = {
  width: 26,
  height: 26,
  borderRadius: '50%',
  border: 'none',
  background: 'transparent',
  color: 'var(--muted)',
  display: 'inline-flex',
  alignItems: 'center',
  justifyContent: 'center',
  cursor: 'pointer',
  padding: 0,
  flexShrink: 0,
} as const;

export function StaleBackupNotice({
  takenAt,
  days,
  onUpdate,
  onDismiss,
}: {
  takenAt: string;
  days: number;
  onUpdate: () => void;
  onDismiss: () => void;
}) {
  const { title, text } = staleBackupTexts(takenAt, days);
  return (
    <div
      data-notice="stale-backup"
      style={{
        display: 'flex',
        gap: 12,
        alignItems: 'flex-start',
        maxWidth: 760,
        boxSizing: 'border-box',
        padding: '14px 16px',
        background: 'var(--gold-soft)',
        border: '1px solid var(--line)',
        borderRadius: 14,
      }}
    >
      <Icon name="clock" size={18} color="var(--gold-ink)" />
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 13.5, fontWeight: 700 }}>{title}</div>
        <p style={{ margin: '4px 0 10px', fontSize: 12.5, lineHeight: 1.5 }}>{text}</p>
        <button type="button" className="qm-btn qm-btn-ghost" style={{ padding: '7px 14px', fontSize: 12 }} onClick={onUpdate}>
          <Icon name="phone" size={13} /> Connect iPhone to Update
        </button>
      </div>
      <button type="button" aria-label="Dismiss backup reminder" style={closeButton} onClick={onDismiss}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

export function PartialBackupChip({ presentRatio }: { presentRatio: number }) {
  return (
    <span data-notice="partial-backup" className="qm-chip qm-chip-gold">
      <Icon name="alert" size={12} stroke={2} />
      {partialBackupText(presentRatio)}
    </span>
  );
}

export function FirstUseGuidance({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div
      data-notice="guidance"
      className="qm-cream-panel"
      style={{
        display: 'flex',
        gap: 12,
        alignItems: 'center',
        maxWidth: 760,
        boxSizing: 'border-box',
        padding: '12px 14px',
        border: '1px solid var(--line)',
        borderRadius: 14,
        fontSize: 12.5,
        lineHeight: 1.5,
        color: 'var(--ink)',
      }}
    >
      <Icon name="info" size={16} color="var(--gold-ink)" />
      <span style={{ flex: 1 }}>
        Tick the chats and photos you want to quill — selected items show a checkmark. When you're ready, click{' '}
        <b>Quill</b> at the bottom.
      </span>
      <button type="button" aria-label="Dismiss guidance" style={closeButton} onClick={onDismiss}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}
