import type { ReactNode } from 'react';
import { invokeCommand } from '../../core/bridge';
import { Icon, type IconName } from '../../ui/Icon';
import './notices.css';

// The Full Disk Access pane of Privacy & Security.
export const FULL_DISK_ACCESS_URL = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles';

function NoticeFrame({ icon, title, children, action }: { icon: IconName; title: string; children: ReactNode; action: ReactNode }) {
  return (
    <div role="alert" className="selection-notice">
      <span className="qm-mauve-solid selection-notice__glyph">
        <Icon name={icon} size={14} stroke={2} />
      </span>
      <div className="selection-notice__body">
        <div className="selection-notice__title">{title}</div>
        <p className="selection-notice__text">{children}</p>
        {action}
      </div>
    </div>
  );
}

export function AccountInfoNotice({ onRetry, retrying }: { onRetry: () => void; retrying: boolean }) {
  return (
    <NoticeFrame
      icon="alert"
      title="We couldn't load your account info"
      action={
        <button type="button" className="qm-mauve-solid selection-notice__action" disabled={retrying} onClick={onRetry}>
          <Icon name="refresh" size={13} stroke={2} />
          {retrying ? 'Checking…' : 'Try again'}
        </button>
      }
    >
      Sync is paused until we can confirm your account. Please check your internet connection — we'll keep retrying automatically.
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
          className="qm-mauve-solid selection-notice__action"
          onClick={() => {
            invokeCommand('open_external_url', { url: FULL_DISK_ACCESS_URL }).catch(() => {});
          }}
        >
          <Icon name="settings" size={13} stroke={2} />
          Open System Settings
        </button>
      }
    >
      Click the button below, go to Privacy &amp; Security → Full Disk Access, turn on Quillmere, and come back. If this message stays,
      close Quillmere and open it again.
    </NoticeFrame>
  );
}
