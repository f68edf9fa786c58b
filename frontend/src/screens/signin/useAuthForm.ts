import { useCallback, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { track } from '../../core/analytics';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { ROUTES } from '../../state/routes';
import { useUser } from '../../state/user/UserStore';
import { useToast } from '../../ui/ToastService';
import { signIn } from './authService';
import { friendlySignInError } from './signInErrors';

export const EMAIL_PATTERN = /^(?!\.)(?!.*\.\.)([A-Za-z0-9_'+\-.]*)[A-Za-z0-9_+-]@([A-Za-z0-9][A-Za-z0-9-]*\.)+[A-Za-z]{2,}$/;

export interface AuthErrors {
  email?: string;
  password?: string;
  general?: string;
}

export function validateSignIn(email: string, password: string): AuthErrors {
  const errors: AuthErrors = {};
  if (!EMAIL_PATTERN.test(email)) errors.email = 'Enter a valid email address';
  else if (email.length > 100) errors.email = 'Email must be 100 characters or fewer';
  if (password.length < 8) errors.password = 'Password must be at least 8 characters';
  return errors;
}

const FIELDS = { target: 'frontend::auth', component: 'useAuthForm' };

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (isAppError(failure)) return failure.message;
  return String(failure);
}

export function useAuthForm() {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [loading, setLoading] = useState(false);
  const [errors, setErrors] = useState<AuthErrors>({});
  const { setUser } = useUser();
  const toast = useToast();
  const navigate = useNavigate();

  const handleSubmit = useCallback(
    async (event?: FormEvent) => {
      event?.preventDefault();
      const invalid = validateSignIn(email, password);
      if (invalid.email || invalid.password) {
        setErrors(invalid);
        return;
      }
      setErrors({});
      track('login_clicked');
      setLoading(true);
      logger.info('signIn attempt', FIELDS);
      try {
        const { notRemembered, ...user } = await signIn(email, password);
        logger.info('signIn success', FIELDS);
        setUser(user);
        if (notRemembered) toast.show(notRemembered, { tone: 'warn', durationMs: 12000 });
        navigate(ROUTES.DASHBOARD);
      } catch (failure) {
        const friendlyShown = friendlySignInError(failure);
        const asError = isAppError(failure) ? failure : null;
        logger.warn('signIn failed', {
          ...FIELDS,
          kind: asError?.kind ?? null,
          code: asError?.code ?? null,
          status: asError?.status ?? null,
          error: failureText(failure),
          friendlyShown,
        });
        setErrors({ general: friendlyShown });
      } finally {
        setLoading(false);
      }
    },
    [email, password, setUser, toast, navigate],
  );

  return {
    fields: {
      email: { value: email, onChange: setEmail },
      password: { value: password, onChange: setPassword },
    },
    errors,
    loading,
    showPassword,
    togglePassword: () => setShowPassword((v) => !v),
    handleSubmit,
  };
}
