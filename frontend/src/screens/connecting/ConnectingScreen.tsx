// The backup progress screen: a ring and a number over the core's single percent, stage bands with a
// rotating line, reconnect and slow-start notices, and a failure view for each kind of next step.

import type { BackupReconnecting } from '../../core/wire/backup';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { BackupFailureView } from './BackupFailureView';
import { BACKUP_STAGES } from './backupStages';
import { ProgressRing } from './ProgressRing';
import { StageList } from './StageList';
import { useConnectingScreen } from './useConnectingScreen';
import { Button } from '../../ui/Button';
import './ConnectingScreen.css';

function SlowStartNotice({ reconnecting }: { reconnecting: BackupReconnecting | null }) {
  return (
    <div className="qm-fade-up connecting-screen__notice">
      {reconnecting ? (
        <>
          <b className="connecting-screen__ink">
            Reconnecting to your iPhone — attempt {reconnecting.attempt} of {reconnecting.maxAttempts}.
          </b>{' '}
          The connection dropped, which iPhones do from time to time. We're resuming from what's already copied, so nothing is lost — this
          can take a few minutes to get moving again. Keep the phone unlocked and plugged in.
        </>
      ) : (
        <>
          <b className="connecting-screen__ink">Heads up —</b> the first percent can take up to <b>10 minutes</b>. Your iPhone is preparing
          the backup behind the scenes. Hang tight, the progress bar will start moving soon.
        </>
      )}
    </div>
  );
}

export function ConnectingScreen() {
  const screen = useConnectingScreen();
  const { progress, reconnecting, error, failure, percent, startingView, stage, deviceName } = screen;

  if (failure && error) return <BackupFailureView screen={screen} failure={failure} error={error} />;

  const caption = reconnecting ? 'RECONNECTING' : startingView ? 'STARTING' : 'BACKING UP';
  const current = BACKUP_STAGES[stage];

  return (
    <div className="connecting-screen">
      <div className="qm-blob connecting-screen__blob--gold" />
      <div className="qm-blob connecting-screen__blob--sage" />
      <div className="qm-blob connecting-screen__blob--rose" />
      <PageHeader
        title="Backing up your iPhone"
        subtitle={startingView ? 'Starting backup…' : 'Streaming locally — nothing leaves this computer.'}
      />
      <div className="qm-scroll qm-center-safe connecting-screen__body">
        <ProgressRing percent={percent} shown={screen.shown} caption={caption} />
        <div className="connecting-screen__stage">
          <div key={startingView ? 'ready' : current.label} className="qm-serif qm-fade-up connecting-screen__stage-label">
            {startingView ? 'Getting ready' : current.label}
            <span className="connecting-screen__gold">…</span>
          </div>
          <div className="connecting-screen__stage-detail">
            {startingView ? 'Your iPhone will begin in just a moment.' : current.detail}
          </div>
        </div>
        {progress?.mode && (
          <span className="qm-chip qm-mono connecting-screen__mode">{progress.mode === 'full' ? 'FULL BACKUP' : 'INCREMENTAL'}</span>
        )}
        {(reconnecting || startingView || percent === 0) && <SlowStartNotice reconnecting={reconnecting} />}
        <div>
          <div className="connecting-screen__keep">
            <Icon name="lock" size={12} color="var(--muted-2)" /> Keep your iPhone unlocked and plugged in
          </div>
          <div className="connecting-screen__autolock">
            Settings → Display &amp; Brightness → Auto-Lock → <span className="connecting-screen__never">Never</span>
          </div>
        </div>
        <StageList percent={percent} line={screen.line} lastShown={screen.lastShown} />
        <div className="connecting-screen__footer">
          <Icon name="shield" size={12} color="var(--sage)" /> Encrypted on-device · nothing uploaded
          {deviceName && (
            <>
              <span className="connecting-screen__sep">·</span>
              <Icon name="phone" size={12} color="var(--mauve)" /> {deviceName}
            </>
          )}
        </div>
        <Button variant="ghost" onClick={screen.cancel}>
          Cancel backup
        </Button>
      </div>
    </div>
  );
}
