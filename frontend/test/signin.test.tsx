import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installMockBridge, type MockBridge, type MockReply } from './mockBridge';
import { App } from '../src/app/App';
import { validateSignIn } from '../src/screens/signin/useAuthForm';
import { friendlySignInError } from '../src/screens/signin/signInErrors';
import { KEYRING_DECLINED_TEXT, KEYRING_KEPT_EARLIER_TEXT, NOT_REMEMBERED_TEXT, signIn } from '../src/screens/signin/authService';
import { quietConsole } from './quietConsole';

let bridge: MockBridge | undefined;

beforeEach(() => {
  quietConsole();
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = undefined;
  localStorage.clear();
  sessionStorage.clear();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function openSignIn(login: MockReply, profile: MockReply = { value: null }) {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    'plugin:window|show': { value: null },
    'plugin:window|set_focus': { value: null },
    get_current_session: { value: null },
    login,
    get_user_profile: profile,
    list_sync_runs: { value: [] },
  });
  render(<App initialRoute="/sign-in" />);
  return bridge;
}

async function submit(email: string, password: string) {
  fireEvent.change(await screen.findByLabelText('Email'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
  await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Sign in to Quillmere' })));
}

const logLines = (b: MockBridge, message: string) => b.callsOf('log_from_frontend').filter((c) => c.args.message === message);

describe('sign-in rules', () => {
  const FORMAT = 'Enter a valid email address';
  it.each([
    ['ann.lee@example.co.uk', undefined],
    ["o'hara+news@mail-2.example.org", undefined],
    ['ann..lee@example.com', FORMAT],
    ['ann.@example.com', FORMAT],
    ['.ann@example.com', FORMAT],
    ['ann@-example.com', FORMAT],
    ['ann@example.c0m', FORMAT],
    ['ann@example.c', FORMAT],
    ['ann@example.com ', FORMAT],
    [' ann@example.com', FORMAT],
    [`${'a'.repeat(89)}@example.com`, 'Email must be 100 characters or fewer'],
    [`${'a'.repeat(88)}@example.com`, undefined],
  ])('%s → %s', (email, expected) => {
    expect(validateSignIn(email, 'long-enough').email).toBe(expected);
  });

  it.each([
    ['seven77', 'Password must be at least 8 characters'],
    ['eight888', undefined],
  ])('password %s → %s', (password, expected) => {
    expect(validateSignIn('a@b.co', password).password).toBe(expected);
  });

  it('both fields bad: both texts, nothing invoked or logged', async () => {
    const b = openSignIn({ value: null });
    await submit('nope', 'short');
    expect(screen.getByText('Enter a valid email address')).toBeTruthy();
    expect(screen.getByText('Password must be at least 8 characters')).toBeTruthy();
    expect(b.callsOf('login')).toHaveLength(0);
    expect(logLines(b, 'signIn attempt')).toHaveLength(0);
  });
});

describe('sign-in failures', () => {
  it.each([
    [{ kind: 'Auth', code: 'auth.session_expired', message: 'm' }, 'Your session expired. Please sign in again.'],
    [{ kind: 'Auth', code: 'auth.no_session', message: 'm' }, "We couldn't sign you in. Please try again."],
    [{ kind: 'Auth', code: 'auth.user_not_found', message: 'm' }, 'Email or Password is incorrect'],
    [{ kind: 'Auth', code: 'auth.invalid_credentials', message: 'm' }, 'Email or Password is incorrect'],
    [{ kind: 'Network', code: 'net.http_4xx', status: 401, message: 'm' }, "That email and password didn't match. Please try again."],
    [{ kind: 'Network', code: 'net.http_403', status: 403, message: 'm' }, "That email and password didn't match. Please try again."],
    [
      { kind: 'Network', code: 'net.http_5xx', status: 503, message: 'm' },
      'Vellomar is having a hiccup right now. Please try again in a moment.',
    ],
    [
      { kind: 'Network', code: 'net.connection_dropped', message: 'm' },
      "We couldn't reach Vellomar. Check your internet connection and try again.",
    ],
    [
      { kind: 'Network', code: 'net.http_4xx', status: 422, message: 'm' },
      "We couldn't sign you in. Please double-check your email and password.",
    ],
    [{ kind: 'Network', code: 'net.unspecified', message: 'm' }, "We couldn't reach Vellomar. Please try again in a moment."],
    [{ kind: 'Parse', code: 'parse.json', message: 'm' }, 'Something went wrong while signing in. Please try again.'],
    [{ kind: 'Database', message: 'm' }, 'Something went wrong while signing in. Please try again.'],
    ['Gateway 504', 'Vellomar is having a hiccup right now. Please try again in a moment.'],
    ['Forbidden', "That email and password didn't match. Please try again."],
    ['Request TIMEOUT', "We couldn't reach Vellomar. Check your internet connection and try again."],
    [new Error('user does not exist'), 'Email or Password is incorrect'],
    ['boom', 'Something went wrong. Please try again.'],
    [42, 'Something went wrong. Please try again.'],
  ])('%o → %s', (failure, expected) => {
    expect(friendlySignInError(failure)).toBe(expected);
  });

  it('shows the sentence, keeps the typed values and logs the failure', async () => {
    const b = openSignIn({ appError: { kind: 'Network', code: 'net.http_5xx', status: 503, message: 'upstream' } });
    await submit('ann@example.com', 'Qx7-secret-1');
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('Vellomar is having a hiccup right now. Please try again in a moment.');
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe('ann@example.com');
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('Qx7-secret-1');
    const [line] = logLines(b, 'signIn failed');
    expect(line.args).toMatchObject({
      level: 'warn',
      target: 'frontend::auth',
      fields: {
        component: 'useAuthForm',
        kind: 'Network',
        code: 'net.http_5xx',
        status: 503,
        error: 'upstream',
        friendlyShown: alert.textContent,
      },
    });
    expect(JSON.stringify(b.callsOf('log_from_frontend'))).not.toContain('Qx7-secret-1');
  });

  it('an unknown address and a wrong password show the same sentence', async () => {
    const shown: string[] = [];
    for (const code of ['auth.user_not_found', 'auth.invalid_credentials']) {
      const b = openSignIn({
        appError: {
          kind: 'Auth',
          code,
          message: code === 'auth.user_not_found' ? 'User does not exist' : 'Email or Password is incorrect',
        },
      });
      await submit('ann@example.com', 'Qx7-secret-1');
      shown.push((await screen.findByRole('alert')).textContent ?? '');
      // The log keeps what the service said.
      expect(logLines(b, 'signIn failed')[0].args.fields).toMatchObject({ code });
      cleanup();
      b.uninstall();
      bridge = undefined;
    }
    expect(shown).toEqual(['Email or Password is incorrect', 'Email or Password is incorrect']);
    expect(document.body.textContent).not.toContain('User does not exist');
  });

  it('a text failure logs null kind, code and status', async () => {
    const b = openSignIn({ text: 'boom' });
    await submit('ann@example.com', 'Qx7-secret-1');
    await screen.findByRole('alert');
    expect(logLines(b, 'signIn failed')[0].args.fields).toMatchObject({ kind: null, code: null, status: null, error: 'boom' });
  });

  it('signs in with the profile and goes home', async () => {
    localStorage.setItem('qm_has_sync_data', '0');
    const b = openSignIn({ value: null }, { value: { id: 'p-9', first_name: 'Ada', last_name: 'Byron', email: 'ada@example.com' } });
    await submit('ada@example.com', 'e2e-password-1');
    expect(await screen.findByText('Looking for devices')).toBeTruthy();
    expect(b.callsOf('login')[0].args).toEqual({ email: 'ada@example.com', password: 'e2e-password-1' });
    expect(JSON.parse(localStorage.getItem('qm_user_cache')!)).toEqual({ id: 'p-9', name: 'Ada Byron', email: 'ada@example.com' });
    expect(logLines(b, 'signIn success')).toHaveLength(1);
  });

  it('a session the core cannot keep past this run is said once, in plain words', async () => {
    localStorage.setItem('qm_has_sync_data', '0');
    const summary = {
      expires_utc: '2026-01-01T01:00:00Z',
      token_type: 'Bearer',
      session_id: 's-1',
      device_id: 'd-1',
      user_name: null,
      user_id: null,
    };
    openSignIn(
      { value: { ...summary, remembered: false } },
      { value: { id: 'p-9', first_name: 'Ada', last_name: '', email: 'ada@example.com' } },
    );
    await submit('ada@example.com', 'e2e-password-1');
    await screen.findByText('Looking for devices');
    expect(screen.getAllByText(NOT_REMEMBERED_TEXT)).toHaveLength(1);
    expect(NOT_REMEMBERED_TEXT).toMatch(/sign in again the next time/);
    // Only who signed in is cached, never the note.
    expect(JSON.parse(localStorage.getItem('qm_user_cache')!)).toEqual({ id: 'p-9', name: 'Ada', email: 'ada@example.com' });
    cleanup();
    bridge?.uninstall();
    localStorage.setItem('qm_has_sync_data', '0');

    openSignIn({ value: { ...summary, remembered: false, keyring: 'declined' } });
    await submit('ada@example.com', 'e2e-password-1');
    await screen.findByText('Looking for devices');
    expect(screen.getAllByText(KEYRING_DECLINED_TEXT)).toHaveLength(1);
    expect(screen.queryByText(NOT_REMEMBERED_TEXT)).toBeNull();
    cleanup();
    bridge?.uninstall();
    localStorage.setItem('qm_has_sync_data', '0');

    // The keyring would not give up the session it held before either: the next launch may use it.
    openSignIn({ value: { ...summary, remembered: false, keyring: 'declined', earlierSessionKept: true } });
    await submit('ada@example.com', 'e2e-password-1');
    await screen.findByText('Looking for devices');
    expect(screen.getAllByText(KEYRING_KEPT_EARLIER_TEXT)).toHaveLength(1);
    expect(screen.queryByText(KEYRING_DECLINED_TEXT)).toBeNull();
    cleanup();
    bridge?.uninstall();
    localStorage.setItem('qm_has_sync_data', '0');

    openSignIn({ value: summary });
    await submit('ada@example.com', 'e2e-password-1');
    await screen.findByText('Looking for devices');
    expect(screen.queryByText(NOT_REMEMBERED_TEXT)).toBeNull();
    expect(screen.queryByText(KEYRING_DECLINED_TEXT)).toBeNull();
  });

  it('a failing profile still signs in with the typed address', async () => {
    localStorage.setItem('qm_has_sync_data', '0');
    openSignIn({ value: null }, { text: 'down' });
    await submit('ada@example.com', 'e2e-password-1');
    await screen.findByText('Looking for devices');
    expect(JSON.parse(localStorage.getItem('qm_user_cache')!)).toEqual({ id: '', name: 'ada@example.com', email: 'ada@example.com' });
  });
});

describe('browser-only sign-in', () => {
  function reply(status: number, body: string) {
    return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
  }

  it.each([
    [400, '{"error":"USER DOES NOT EXIST"}', 'Email or Password is incorrect'],
    [401, '{"detail":"User not found"}', 'Email or Password is incorrect'],
    [400, 'not json', 'Email or Password is incorrect'],
    [503, '{}', 'Something went wrong (503). Please try again.'],
    [502, 'Bad gateway', 'Bad gateway'],
  ])('login %i %s rejects with %s', async (status, body, message) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => reply(status, body)),
    );
    await expect(signIn('ann@example.com', 'password-1')).rejects.toThrow(message);
  });

  it('503 with {} shows the hiccup text', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => reply(503, '{}')),
    );
    const failure = await signIn('ann@example.com', 'password-1').catch((e: unknown) => e);
    expect(friendlySignInError(failure)).toBe('Vellomar is having a hiccup right now. Please try again in a moment.');
  });

  it('a failing profile request gives an empty id and the typed address', async () => {
    const fetch = vi.fn(async (path: string) =>
      path === '/v2/users/login' ? reply(200, '{"access_token":"t","user_id":""}') : reply(500, '{}'),
    );
    vi.stubGlobal('fetch', fetch);
    expect(await signIn('ann@example.com', 'password-1')).toEqual({ id: '', name: 'ann@example.com', email: 'ann@example.com' });
    const body = JSON.parse((fetch.mock.calls[0] as unknown as [string, RequestInit])[1].body as string);
    expect(body).toMatchObject({
      email: 'ann@example.com',
      device_name: 'Quillmere Desktop',
      device_type: 'Windows',
      has_installed_quillmere: true,
    });
    expect(body.device_id).toBe(localStorage.getItem('qm_device_id'));
    expect(localStorage.getItem('t')).toBeNull();
  });

  it('an unreachable service rejects with the reach text', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
    );
    await expect(signIn('ann@example.com', 'password-1')).rejects.toThrow("Can't reach the server.");
  });
});

describe('sign-in screen', () => {
  it('toggles the password between hidden and shown', async () => {
    openSignIn({ value: null });
    const field = (await screen.findByLabelText('Password')) as HTMLInputElement;
    expect(field.type).toBe('password');
    act(() => screen.getByRole('button', { name: 'Show password' }).click());
    expect(field.type).toBe('text');
    expect(screen.getByRole('button', { name: 'Hide password' })).toBeTruthy();
  });

  it('disables the button while signing in', async () => {
    openSignIn({ never: true });
    await submit('ann@example.com', 'password-1');
    await waitFor(() => expect(screen.getByRole('button', { name: 'Signing in…' })).toHaveProperty('disabled', true));
  });
});
