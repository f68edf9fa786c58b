// The password prompt's state: the two-minute clock, the submit, and leaving when time runs out.
// The password lives only here and goes only to `disable_encryption`.

import { useEffect, useEffectEvent, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { invokeCommand } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { useToast } from '../../ui/ToastService';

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

export interface EncryptionPasswordOptions {
  open: boolean;
  udid: string;
  onClose: () => void;
  onSuccess: () => void;
}

export function useEncryptionPassword({ open, udid, onClose, onSuccess }: EncryptionPasswordOptions) {
  const toast = useToast();
  const navigate = useNavigate();
  const [password, setPassword] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [secondsLeft, setSecondsLeft] = useState(PASSWORD_PROMPT_SECONDS);
  const submittingRef = useRef(false);

  // Each opening starts the clock afresh; closing forgets what was typed.
  const [wasOpen, setWasOpen] = useState(open);
  if (wasOpen !== open) {
    setWasOpen(open);
    setSecondsLeft(PASSWORD_PROMPT_SECONDS);
    if (!open) {
      setPassword('');
      setError(null);
      setSubmitting(false);
    }
  }
  useEffect(() => {
    if (!open) submittingRef.current = false;
  }, [open]);

  useEffect(() => {
    if (!open || submitting || secondsLeft <= 0) return;
    const timer = setTimeout(() => setSecondsLeft((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [open, submitting, secondsLeft]);

  // Only the moment the clock runs out matters, not later changes of the callbacks.
  const leave = useEffectEvent(() => {
    toast.show('Password not entered in time. Returned to discovery — try again when ready.', {
      tone: 'warn',
      durationMs: 4500,
    });
    onClose();
    navigate('/discovery');
  });
  const timedOut = open && secondsLeft <= 0;
  useEffect(() => {
    if (timedOut) leave();
  }, [timedOut]);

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

  return { password, setPassword, submitting, error, secondsLeft, submit };
}
