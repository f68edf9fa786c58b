import type { ReactNode } from 'react';
import { invokeCommand } from '../../core/bridge';
import { Icon, type IconName } from '../../ui/Icon';

// The Full Disk Access pane of Privacy & Security.
export const FULL_DISK_ACCESS_URL = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles';

function NoticeFrame({ icon, title, children, action }: { icon: IconName; title: string; children: ReactNode; action: ReactNode }) {
  return (
    <div
      role="alert"
      style={{
        display: 'flex',
        gap: 12,
        alignItems: 'flex-start',
        maxWidth: 760,
        boxSizing: 'border-box',
        padding: '14px 16px',
        background: 'var(--mauve-soft)',
        border: '1px solid rgba(123,96,107,0.45)',
        borderRadius: 14,
        color: 'var(--ink)',
      }}
    >
      <span
        className="qm-mauve-solid"
        style={{
          width: 26,
          height: 26,
          borderRadius: '50%',
          display: 'inline-flex',
          alignItems: 'center',
          justifyContent: 'center',
          flexShrink: 0,
        }}
      >
        <Icon name={icon} size={14} stroke={2} />
      </span>
      <div style={{ minWidth: 0, flex: 1 }}>
        <div style={{ fontSize: 13.5, fontWeight: 600 }}>{title}</div>
        <p style={{ margin: '4px 0 10px', fontSize: 12.5, lineHeight: 1.5, color: 'var(--muted)' }}>{children}</p>
        {action}
      </div>
    </div>
  );
}

const pill = {
  display: 'inline-flex',
  alignItems: 'center',
  gap: 6,
  border: 'none',
  borderRadius: 999,
  padding: '6px 13px',
  fontSize: 12,
  fontWeight: 600,
  cursor: 'pointer',
} as const;

export function AccountInfoNotice({ onRetry, retrying }: { onRetry: () => void; retrying: boolean }) {
  return (
    <NoticeFrame
      icon="alert"
      title="We couldn't load your account info"
      action={
        <button
          type="button"
          className="qm-mauve-solid"
          disabled={retrying}
          style={{ ...pill, opacity: retrying ? 0.6 : 1, cursor: retrying ? 'default' : 'pointer' }}
          onClick={onRetry}
        >
          <Icon name="refresh" size={13} stroke={2} />
          {retrying ? 'Checking…' : 'Try again'}
        </button>
      }
    >
      Sync is paused until we can confirm your account. Please check your internet connection — we'll keep retrying
      automatically.
    </NoticeFrame>
  );
}

export function FullDiskAccessNotice() {
  return (
    <NoticeFrame
      icon="lock"
      title="Quillmere needs your permission to read your Messages"
      action={
        <button
          type="button"
          className="qm-mauve-solid"
          style={pill}
          onClick={() => {
            invokeCommand('open_external_url', { url: FULL_DISK_ACCESS_URL }).catch(() => {});
          }}
        >
          <Icon name="settings" size={13} stroke={2} />
          Open System Settings
        </button>
      }
    >
      Click the button below, go to Privacy &amp; Security → Full Disk Access, turn on Quillmere, and come back. If this
      message stays, close Quillmere and open it again.
    </NoticeFrame>
  );
}
