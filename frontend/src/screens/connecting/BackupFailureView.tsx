import type { BackupError } from '../../core/wire/backup';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { EncryptionPasswordModal } from '../device/EncryptionPasswordModal';
import type { useConnectingScreen } from './useConnectingScreen';
import { Button } from '../../ui/Button';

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
          <Button variant="ghost" onClick={screen.backToDevice}>
            <Icon name="chevronLeft" size={14} /> Back to device
          </Button>
          {failure.kind === 'password' && udid ? (
            <Button variant="gold" onClick={() => setDismissed(false)}>
              <Icon name="lock" size={14} /> Enter password
            </Button>
          ) : (
            error.isRetryable &&
            udid && (
              <Button variant="gold" disabled={starting} onClick={retry}>
                <Icon name="refresh" size={14} /> {starting ? 'Retrying…' : 'Try again'}
              </Button>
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
