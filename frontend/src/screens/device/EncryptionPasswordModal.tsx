// Asks for the phone's backup password against a two-minute clock, has the core turn backup
// encryption off, and hands back to the screen that opened it.

import { Icon } from '../../ui/Icon';
import { Scrim } from '../../ui/Scrim';
import { Logo } from '../signin/Logo';
import { useEncryptionPassword, type EncryptionPasswordOptions } from './useEncryptionPassword';
import { Button } from '../../ui/Button';
import './EncryptionPasswordModal.css';

export { PASSWORD_PROMPT_SECONDS, WRONG_PASSWORD_TEXT, isWrongPassword } from './useEncryptionPassword';

export type EncryptionPasswordModalProps = EncryptionPasswordOptions;

export function EncryptionPasswordModal(props: EncryptionPasswordModalProps) {
  const { password, setPassword, submitting, error, secondsLeft, submit } = useEncryptionPassword(props);
  const { open, onClose } = props;
  if (!open) return null;

  const minutes = Math.floor(Math.max(secondsLeft, 0) / 60);
  const seconds = String(Math.max(secondsLeft, 0) % 60).padStart(2, '0');

  return (
    <Scrim raised padding={24} testId="encryption-modal-layer" onClick={onClose} onEscape={submitting ? undefined : onClose}>
      <div role="dialog" aria-modal="true" aria-labelledby="qm-enc-title" className="qm-fade-up encryption-modal__card">
        <div className="encryption-modal__head">
          <Logo size={22} />
          <h2 id="qm-enc-title" className="qm-serif encryption-modal__title">
            Disable backup encryption
          </h2>
          <span
            className="qm-mono encryption-modal__clock"
            data-testid="encryption-countdown"
            title="Time remaining before this prompt closes"
            style={{ color: secondsLeft <= 15 ? 'var(--mauve)' : 'var(--muted)' }}
          >
            {minutes}:{seconds}
          </span>
        </div>
        <p className="encryption-modal__intro">
          Enter the password you use to encrypt your iPhone backups. We'll turn encryption{' '}
          <b className="encryption-modal__ink">off on your iPhone</b> so Quillmere can read the messages. You can turn it back on in iOS
          Settings at any time.
        </p>
        <div className="encryption-modal__forgot">
          <b>Forgot the password?</b> It's the one set in <i>iOS Settings → Face ID &amp; Passcode → Encrypted Backup</i> on your iPhone.
          Apple does not have a recovery option; if you've lost it, the only way to clear it is to reset all settings on the iPhone and
          start over.
        </div>
        <p className="encryption-modal__privacy">
          <Icon name="shield" size={11} />
          Your password is used only to disable encryption on your iPhone. It is not stored, logged, or sent anywhere.
        </p>
        <form onSubmit={submit} className="encryption-modal__form">
          <label className="qm-label" htmlFor="qm-enc-pw">
            iPhone backup password
          </label>
          <input
            id="qm-enc-pw"
            className="qm-input"
            type="password"
            autoComplete="current-password"
            // The prompt opens over a screen the person was not typing in: the password field takes the keys.
            data-autofocus=""
            value={password}
            disabled={submitting}
            onChange={(e) => setPassword(e.target.value)}
          />
          {error !== null && (
            <div role="alert" className="encryption-modal__error">
              {error}
            </div>
          )}
          <div className="encryption-modal__actions">
            <Button variant="ghost" disabled={submitting} onClick={onClose}>
              Cancel
            </Button>
            <Button variant="gold" type="submit" className="encryption-modal__submit" disabled={password === '' || submitting}>
              {submitting ? (
                'Disabling…'
              ) : (
                <>
                  Disable &amp; continue <Icon name="chevronRight" size={14} />
                </>
              )}
            </Button>
          </div>
        </form>
      </div>
    </Scrim>
  );
}
