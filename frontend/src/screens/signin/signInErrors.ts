// One plain sentence for every way a sign-in can fail.
import { isAppError } from '../../core/errors';

export const TEXT = {
  invalidCredentials: 'Email or Password is incorrect',
  sessionExpired: 'Your session expired. Please sign in again.',
  authOther: "We couldn't sign you in. Please try again.",
  noMatch: "That email and password didn't match. Please try again.",
  hiccup: 'Vellomar is having a hiccup right now. Please try again in a moment.',
  unreachable: "We couldn't reach Vellomar. Check your internet connection and try again.",
  doubleCheck: "We couldn't sign you in. Please double-check your email and password.",
  networkOther: "We couldn't reach Vellomar. Please try again in a moment.",
  otherKind: 'Something went wrong while signing in. Please try again.',
  unknown: 'Something went wrong. Please try again.',
} as const;

const UNREACHABLE_CODES = new Set(['net.timeout', 'net.connect', 'net.dns', 'net.connection_dropped']);

export function friendlySignInError(failure: unknown): string {
  if (isAppError(failure)) {
    const { kind, code } = failure;
    const status = typeof failure.status === 'number' ? failure.status : undefined;
    if (kind === 'Auth') {
      // An unknown address reads as a wrong password: the screen must not tell which addresses have an account.
      if (code === 'auth.user_not_found' || code === 'auth.invalid_credentials') return TEXT.invalidCredentials;
      if (code === 'auth.session_expired') return TEXT.sessionExpired;
      return TEXT.authOther;
    }
    if (kind === 'Network') {
      if (code === 'net.http_401' || status === 401 || status === 403) return TEXT.noMatch;
      if (code === 'net.http_5xx' || (status !== undefined && status >= 500)) return TEXT.hiccup;
      if (code !== undefined && UNREACHABLE_CODES.has(code)) return TEXT.unreachable;
      if (code === 'net.http_4xx') return TEXT.doubleCheck;
      return TEXT.networkOther;
    }
    return TEXT.otherKind;
  }
  const raw = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : '';
  const text = raw.toLowerCase();
  const has = (...words: string[]) => words.some((w) => text.includes(w));
  if (has('user does not exist', 'email or password is incorrect')) return TEXT.invalidCredentials;
  if (has('403', '401', 'forbidden', 'unauthorized')) return TEXT.noMatch;
  if (has('timeout', 'network', 'failed to fetch')) return TEXT.unreachable;
  if (has('500', '502', '503', '504')) return TEXT.hiccup;
  return TEXT.unknown;
}
