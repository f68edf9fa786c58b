// Why the last session ended when the service ended it, kept for the sign-in screen: a toast would
// be gone before anyone looked, and the screen alone reads as if nothing had happened.

import { SESSION_END_KEY } from '../routes';

export type SessionEndReason = 'expired' | 'account_deleted';

export const SESSION_ENDED_TITLE = 'Your session ended';
export const SESSION_EXPIRED_TEXT =
  'Vellomar no longer accepts your session: it was revoked, or it expired and could not be renewed. Sign in again to carry on — everything already sent is safe.';
export const ACCOUNT_DELETED_TEXT =
  'Your account has been deleted or is no longer available. Please sign in with a different account, or create a new one to continue.';

export function sessionEndText(reason: SessionEndReason): string {
  return reason === 'account_deleted' ? ACCOUNT_DELETED_TEXT : SESSION_EXPIRED_TEXT;
}

export function noteSessionEnded(reason: SessionEndReason): void {
  try {
    sessionStorage.setItem(SESSION_END_KEY, reason);
  } catch {
    // Without storage the sign-in screen only misses the reason.
  }
}

export function readSessionEnded(): SessionEndReason | null {
  try {
    const value = sessionStorage.getItem(SESSION_END_KEY);
    return value === 'expired' || value === 'account_deleted' ? value : null;
  } catch {
    return null;
  }
}

export function clearSessionEnded(): void {
  try {
    sessionStorage.removeItem(SESSION_END_KEY);
  } catch {
    // nothing kept, nothing to clear
  }
}
