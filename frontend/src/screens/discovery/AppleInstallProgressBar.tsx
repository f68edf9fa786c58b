import type { InstallProgress } from '../../core/wire/backup';
import { useCountUp } from '../../ui/useCountUp';
import './AppleInstallProgressBar.css';

const MEGABYTE = 1048576;

export function installLabel(p: InstallProgress): string {
  if (p.stage === 'downloading') {
    if (p.totalBytes >= MEGABYTE) {
      const mb = (bytes: number) => `${Math.round(bytes / MEGABYTE)} MB`;
      return `Downloading ${mb(p.bytesDownloaded)} of ${mb(p.totalBytes)}`;
    }
    return 'Downloading…';
  }
  if (p.stage === 'installing') return 'Installing…';
  return 'Preparing download…';
}

export function AppleInstallProgressBar({ progress }: { progress: InstallProgress }) {
  const shown = useCountUp(progress.percent, { fallAtOnce: true });
  return (
    <div className="install-progress">
      <div className="install-progress__caption">
        <span>{installLabel(progress)}</span>
        <span className="qm-mono" data-testid="install-percent">
          {shown}%
        </span>
      </div>
      <div
        className="qm-progress-track"
        role="progressbar"
        aria-label="Apple Devices install progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={progress.percent}
      >
        <div className="qm-progress-fill" style={{ width: `${progress.percent}%` }} />
      </div>
    </div>
  );
}
