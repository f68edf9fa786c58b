import type { BackupError } from '../../state/backup/types';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { EncryptionPasswordModal } from '../device/EncryptionPasswordModal';
import type { useConnectingScreen } from './useConnectingScreen';

type Screen = ReturnType<typeof useConnectingScreen>;
type Failure = NonNullable<Screen['failure']>;

export function BackupFailureView({ screen, failure, error }: { screen: Screen; failure: Failure; error: BackupError }) {
  const { udid, starting, retry, setDismissed } = screen;
  const locked = failure.kind === 'password' || failure.kind === 'locked';
  return (
    <div className="connecting-failure">
      <PageHeader title={failure.title} subtitle={failure.subtitle} />
      <div className="qm-scroll connecting-failure__body">
        <div className="connecting-failure__disc">
          <Icon name={locked ? 'lock' : 'x'} size={34} stroke={2.4} color="var(--mauve)" />
        </div>
        <h2 className="qm-serif connecting-failure__heading">{failure.heading}</h2>
        <p className="connecting-failure__text">{failure.explanation}</p>
        <div className="connecting-failure__actions">
          <button type="button" className="qm-btn qm-btn-ghost" onClick={screen.backToDevice}>
            <Icon name="chevronLeft" size={14} /> Back to device
          </button>
          {failure.kind === 'password' && udid ? (
            <button type="button" className="qm-btn qm-btn-gold" onClick={() => setDismissed(false)}>
              <Icon name="lock" size={14} /> Enter password
            </button>
          ) : (
            error.isRetryable &&
            udid && (
              <button type="button" className="qm-btn qm-btn-gold" disabled={starting} onClick={retry}>
                <Icon name="refresh" size={14} /> {starting ? 'Retrying…' : 'Try again'}
              </button>
            )
          )}
        </div>
      </div>
      {udid && (
        <EncryptionPasswordModal
          open={failure.kind === 'password' && !screen.dismissed}
          udid={udid}
          onClose={() => setDismissed(true)}
          onSuccess={() => {
            setDismissed(false);
            void retry();
          }}
        />
      )}
    </div>
  );
}
