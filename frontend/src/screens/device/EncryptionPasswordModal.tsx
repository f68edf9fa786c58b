// Asks for the phone's backup password against a two-minute clock, has the core turn backup
// encryption off, and hands back to the screen that opened it. The password lives only in this
// component's state and goes only to `disable_encryption`.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { invokeCommand } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { Icon } from '../../ui/Icon';
import { useToast } from '../../ui/ToastService';
import { Logo } from '../signin/Logo';

export const PASSWORD_PROMPT_SECONDS = 120;
export const WRONG_PASSWORD_TEXT = 'Incorrect password. Please try again.';

export function isWrongPassword(message: string): boolean {
  const m = message.toLowerCase();
  return (
    (m.includes('password') && (m.includes('incorrect') || m.includes('wrong') || m.includes('invalid'))) ||
    m.includes('encryptedbackuppasswordrequired')
  );
}

function messageOf(e: unknown): string {
  if (isAppError(e)) return e.message;
  if (e instanceof Error) return e.message;
  return 'Could not disable encryption. Please try again.';
}

export interface EncryptionPasswordModalProps {
  open: boolean;
  udid: string;
  onClose: () => void;
  onSuccess: () => void;
}

export function EncryptionPasswordModal({ open, udid, onClose, onSuccess }: EncryptionPasswordModalProps) {
  const toast = useToast();
  const navigate = useNavigate();
  const [password, setPassword] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [secondsLeft, setSecondsLeft] = useState(PASSWORD_PROMPT_SECONDS);
  const submittingRef = useRef(false);

  useEffect(() => {
    setSecondsLeft(PASSWORD_PROMPT_SECONDS);
    if (!open) {
      setPassword('');
      setError(null);
      setSubmitting(false);
      submittingRef.current = false;
    }
  }, [open]);

  useEffect(() => {
    if (!open || submitting || secondsLeft <= 0) return;
    const timer = setTimeout(() => setSecondsLeft((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [open, submitting, secondsLeft]);

  // Only the moment the clock runs out matters, not later changes of the callbacks.
  const leave = useRef(() => {});
  leave.current = () => {
    toast.show('Password not entered in time. Returned to discovery — try again when ready.', {
      tone: 'warn',
      durationMs: 4500,
    });
    onClose();
    navigate('/discovery');
  };
  const timedOut = open && secondsLeft <= 0;
  useEffect(() => {
    if (timedOut) leave.current();
  }, [timedOut]);

  if (!open) return null;

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (password === '' || submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    setError(null);
    try {
      await invokeCommand('disable_encryption', { udid, password });
      try {
        await invokeCommand('clean_encrypted_backup', { udid });
      } catch (e) {
        logger.warn('clean_encrypted_backup failed (continuing)', {
          target: 'frontend::ui',
          component: 'EncryptionPasswordModal',
          error: String(messageOf(e)),
        });
      }
      toast.show('iPhone reconfigured. Retrying backup…', { tone: 'info', durationMs: 3000 });
      setPassword('');
      setSecondsLeft(PASSWORD_PROMPT_SECONDS);
      onSuccess();
    } catch (e) {
      const message = messageOf(e);
      if (isWrongPassword(message)) {
        setError(WRONG_PASSWORD_TEXT);
        setPassword('');
      } else {
        setError(message);
      }
      setSecondsLeft(PASSWORD_PROMPT_SECONDS);
    } finally {
      submittingRef.current = false;
      setSubmitting(false);
    }
  };

  const minutes = Math.floor(Math.max(secondsLeft, 0) / 60);
  const seconds = String(Math.max(secondsLeft, 0) % 60).padStart(2, '0');

  return (
    <div
      data-testid="encryption-modal-layer"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 100,
        background: 'rgba(44, 46, 63, 0.45)',
        backdropFilter: 'blur(4px)',
        padding: 24,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="qm-enc-title"
        className="qm-fade-up"
        style={{
          width: '100%',
          maxWidth: 420,
          background: 'var(--paper)',
          borderRadius: 18,
          padding: 28,
          boxShadow: 'var(--shadow-soft)',
          border: '1px solid var(--line)',
          boxSizing: 'border-box',
        }}
      >
        <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          <Logo size={22} />
          <h2 id="qm-enc-title" className="qm-serif" style={{ fontSize: 20, fontWeight: 500, margin: 0, flex: 1, color: 'var(--ink)' }}>
            Disable backup encryption
          </h2>
          <span
            className="qm-mono"
            data-testid="encryption-countdown"
            title="Time remaining before this prompt closes"
            style={{ fontSize: 11, fontWeight: 600, color: secondsLeft <= 15 ? 'var(--mauve)' : 'var(--muted)' }}
          >
            {minutes}:{seconds}
          </span>
        </div>
        <p style={{ fontSize: 13, color: 'var(--muted)', lineHeight: 1.55, margin: '14px 0 0' }}>
          Enter the password you use to encrypt your iPhone backups. We'll turn encryption{' '}
          <b style={{ color: 'var(--ink)' }}>off on your iPhone</b> so Quillmere can read the messages. You can turn it
          back on in iOS Settings at any time.
        </p>
        <div style={{ background: 'var(--cream)', fontSize: 12, borderRadius: 8, padding: '10px 12px', marginTop: 12, color: 'var(--ink)', lineHeight: 1.5 }}>
          <b>Forgot the password?</b> It's the one set in <i>iOS Settings → Face ID &amp; Passcode → Encrypted Backup</i>{' '}
          on your iPhone. Apple does not have a recovery option; if you've lost it, the only way to clear it is to reset
          all settings on the iPhone and start over.
        </div>
        <p style={{ display: 'flex', gap: 6, alignItems: 'center', fontSize: 11, color: 'var(--muted)', margin: '12px 0 0' }}>
          <Icon name="shield" size={11} />
          Your password is used only to disable encryption on your iPhone. It is not stored, logged, or sent anywhere.
        </p>
        <form onSubmit={submit} style={{ marginTop: 16 }}>
          <label className="qm-label" htmlFor="qm-enc-pw">
            iPhone backup password
          </label>
          <input
            id="qm-enc-pw"
            className="qm-input"
            type="password"
            autoComplete="current-password"
            autoFocus
            value={password}
            disabled={submitting}
            onChange={(e) => setPassword(e.target.value)}
            style={{ width: '100%', boxSizing: 'border-box' }}
          />
          {error !== null && (
            <div role="alert" style={{ color: 'var(--mauve)', background: 'var(--mauve-soft)', fontSize: 12, borderRadius: 8, padding: '8px 10px', marginTop: 8 }}>
              {error}
            </div>
          )}
          <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 10, marginTop: 16 }}>
            <button type="button" className="qm-btn qm-btn-ghost" disabled={submitting} onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="qm-btn qm-btn-gold" style={{ minWidth: 140 }} disabled={password === '' || submitting}>
              {submitting ? (
                'Disabling…'
              ) : (
                <>
                  Disable &amp; continue <Icon name="chevronRight" size={14} />
                </>
              )}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
