// The heads-ups above the device details: iCloud, encryption and free disk space.

import { formatGigabytes } from '../../state/backup/deviceInfo';
import { Icon } from '../../ui/Icon';
import type { DiskWarning } from './useDeviceScreen';

type Tone = 'gold' | 'mauve';

function Disc({ size, tone, icon }: { size: 28 | 32 | 36; tone: Tone; icon: 'info' | 'lock' }) {
  return (
    <span className={`device-banner__disc device-banner__disc--${size} device-banner__disc--${tone}`}>
      <Icon name={icon} size={Math.round(size / 2)} />
    </span>
  );
}

export function IcloudBanner({ onHelp, onDismiss }: { onHelp: () => void; onDismiss: () => void }) {
  return (
    <div className="qm-fade-up device-banner device-banner--gold">
      <Disc size={28} tone="gold" icon="info" />
      <div className="device-banner__text device-banner__text--muted">
        <b className="device-banner__ink">Using iCloud for Messages or Photos?</b> Turn off iCloud sync for Messages and Photos in your
        iPhone Settings, and wait for them to download — otherwise some content will be missing.{' '}
        <button type="button" className="device-banner__link" onClick={onHelp}>
          Show me how <Icon name="chevronRight" size={11} />
        </button>
      </div>
      <button type="button" aria-label="Got it, dismiss iCloud heads-up" className="device-banner__dismiss" onClick={onDismiss}>
        Got it
      </button>
    </div>
  );
}

export function EncryptionBanner() {
  return (
    <div className="device-banner device-banner--mauve">
      <Disc size={32} tone="mauve" icon="lock" />
      <div className="device-banner__text">
        <b className="device-banner__mauve">Your iPhone is asking for a backup password</b>
        <div className="device-banner__muted">
          Enter the iOS backup password below so Quillmere can read your messages. If you leave the password prompt untouched, it closes by
          itself after 2 minutes.
        </div>
      </div>
    </div>
  );
}

export function DiskWarningBanner({ warning }: { warning: DiskWarning }) {
  return (
    <div data-testid="disk-warning" className="device-banner device-banner--gold device-banner--disk">
      <Disc size={36} tone="gold" icon="info" />
      <div className="device-banner__text device-banner__text--loose">
        <div className="qm-serif device-banner__title">Disk space may run short</div>
        Your iPhone{warning.deviceName ? ` (${warning.deviceName})` : ''} has <b>{formatGigabytes(warning.requiredBytes)}</b> stored on it,
        and this computer has <b>{formatGigabytes(warning.availableBytes)}</b> free at{' '}
        <span className="qm-mono">"{warning.backupDir}"</span>. A backup is usually much smaller than that — apps, system files and cached
        media aren't included — so you can go ahead and start. If the disk does fill up, the backup stops and tells you. To be safe, free up
        space or pick a different folder in Settings.
      </div>
    </div>
  );
}
