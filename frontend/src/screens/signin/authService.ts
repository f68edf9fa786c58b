import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import type { SignedInUser } from '../../state/user/UserStore';
import { fullName } from '../../state/user/useSessionRestore';

interface Profile {
  id?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
}

const FIELDS = { target: 'frontend::auth', component: 'authService' };

function userFromProfile(profile: Profile, typedEmail: string): SignedInUser {
  return {
    id: typeof profile.id === 'string' ? profile.id : '',
    name: fullName(profile) || typedEmail,
    email: typeof profile.email === 'string' && profile.email !== '' ? profile.email : typedEmail,
  };
}

// `notRemembered`: the session lasts this run only, with the notice that says why.
export type SignInResult = SignedInUser & { notRemembered?: string };

export const NOT_REMEMBERED_TEXT =
  "You're signed in, but Quillmere can't reach a keyring (Secret Service) on this computer to remember you, so you'll sign in again the next time you open it.";
export const KEYRING_DECLINED_TEXT = 'Your keyring did not save the session: you will be asked to sign in next time';
export const KEYRING_KEPT_EARLIER_TEXT =
  'Your keyring did not save the session, and it would not let Quillmere remove the session it saved before: the next time you open Quillmere it may sign in with that earlier session. Sign out then, or remove the Quillmere entry from your keyring.';

export async function signIn(email: string, password: string): Promise<SignInResult> {
  return isDesktopWindow() ? signInThroughCore(email, password) : signInFromBrowser(email, password);
}

async function signInThroughCore(email: string, password: string): Promise<SignInResult> {
  const session = await invokeCommand('login', { email, password });
  const answer = session !== null && typeof session === 'object' ? session : null;
  const declinedText = answer?.earlierSessionKept === true ? KEYRING_KEPT_EARLIER_TEXT : KEYRING_DECLINED_TEXT;
  const notRemembered = answer?.remembered === false ? (answer.keyring === 'declined' ? declinedText : NOT_REMEMBERED_TEXT) : undefined;
  let profile: Profile | null = null;
  try {
    profile = await invokeCommand('get_user_profile');
  } catch (error) {
    logger.warn('get_user_profile failed during sign-in', { ...FIELDS, error });
  }
  const user = profile && typeof profile === 'object' ? userFromProfile(profile, email) : { id: '', name: email, email };
  return notRemembered ? { ...user, notRemembered } : user;
}

// ---- a page from the development server in an ordinary browser: the service is asked directly

const UNREACHABLE = "Can't reach the server. Check your internet connection and try again.";

function deviceId(): string {
  try {
    const known = localStorage.getItem('qm_device_id');
    if (known) return known;
    const fresh = crypto.randomUUID();
    localStorage.setItem('qm_device_id', fresh);
    return fresh;
  } catch {
    return crypto.randomUUID();
  }
}

function field(body: unknown, ...names: string[]): string | undefined {
  if (typeof body !== 'object' || body === null) return undefined;
  for (const name of names) {
    const value = (body as Record<string, unknown>)[name];
    if (typeof value === 'string' && value !== '') return value;
  }
  return undefined;
}

async function request(path: string, init: RequestInit): Promise<unknown> {
  let reply: Response;
  try {
    reply = await fetch(path, init);
  } catch {
    throw new Error(UNREACHABLE);
  }
  const raw = await reply.text().catch(() => '');
  let body: unknown;
  let isJson = true;
  try {
    body = JSON.parse(raw);
  } catch {
    isJson = false;
  }
  if (reply.ok) return body;
  // An unknown address and a wrong password read alike, so the screen never tells which addresses have an account.
  if (reply.status === 400 || reply.status === 401) throw new Error('Email or Password is incorrect');
  const said = isJson ? field(body, 'message', 'detail', 'error') : raw || undefined;
  throw new Error(said ?? `Something went wrong (${reply.status}). Please try again.`);
}

async function signInFromBrowser(email: string, password: string): Promise<SignedInUser> {
  const headers = { 'Content-Type': 'application/json' };
  const login = await request('/v2/users/login', {
    method: 'POST',
    headers,
    body: JSON.stringify({
      email,
      password,
      device_id: deviceId(),
      device_name: 'Quillmere Desktop',
      device_type: 'Windows',
      has_installed_quillmere: true,
    }),
  });
  // The token serves the next request only and is kept nowhere.
  const token = field(login, 'access_token') ?? '';
  try {
    const profile = await request('/users/profile', { method: 'GET', headers: { ...headers, Authorization: `Bearer ${token}` } });
    return userFromProfile((profile ?? {}) as Profile, email);
  } catch (error) {
    logger.warn('browser-path /users/profile fetch failed during sign-in', { target: 'frontend::auth', component: 'authService', error });
    return { id: field(login, 'user_id') ?? '', name: email, email };
  }
}
