import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from './mockBridge';
import { OUTSIDE_WINDOW_TEXT, invokeCommand, isDesktopWindow, listen } from '../src/core/bridge';
import { describeError, isAppError } from '../src/core/errors';
import { logger } from '../src/core/logger';
import { track } from '../src/core/analytics';
import { deleteBackup, listExistingBackups, setUpdatePending, signOut, takeUpdateOutcome } from '../src/core/commands';

let bridge: MockBridge | undefined;

function insideWindow(): MockBridge {
  bridge = installMockBridge({ log_from_frontend: { value: null } });
  return bridge;
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
  vi.restoreAllMocks();
});

describe('describeError and isAppError', () => {
  it.each([
    [{ kind: 'Network', code: 'net.timeout', message: 'timed out' }, 'Network: timed out'],
    [new TypeError('bad'), 'TypeError: bad'],
    ['text', 'text'],
    [42, 42],
    [null, null],
  ])('describeError(%o)', (value, expected) => {
    expect(describeError(value)).toEqual(expected);
  });

  it('leaves a plain object unchanged', () => {
    const value = { a: 1 };
    expect(describeError(value)).toBe(value);
  });

  it.each([
    [{ kind: 'Io', message: 'disk full' }, true],
    [{ kind: 'Io', code: 'io.disk_full', message: 'disk full', status: 500 }, true],
    [{ kind: 'Io' }, false],
    [{ message: 'disk full' }, false],
    [null, false],
    ['Io: disk full', false],
    [new Error('x'), false],
  ])('isAppError(%o) is %s', (value, expected) => {
    expect(isAppError(value)).toBe(expected);
  });
});

describe('invokeCommand', () => {
  it('outside the window rejects with the refusal text and sends nothing', async () => {
    expect(isDesktopWindow()).toBe(false);
    await expect(invokeCommand('get_backup_dir')).rejects.toBe(OUTSIDE_WINDOW_TEXT);
    await expect(listen('sync-progress', () => {})).resolves.toBeTypeOf('function');
  });

  it('asks for the bridge at every call', async () => {
    await expect(invokeCommand('get_backup_dir')).rejects.toBe(OUTSIDE_WINDOW_TEXT);
    const b = insideWindow();
    b.reply('get_backup_dir', { value: '/home/u/Quillmere' });
    await expect(invokeCommand('get_backup_dir')).resolves.toBe('/home/u/Quillmere');
    expect(b.callsOf('get_backup_dir')).toEqual([{ cmd: 'get_backup_dir', args: {} }]);
  });

  it('passes rejections through unchanged', async () => {
    const b = insideWindow();
    const error = { kind: 'Network', code: 'net.timeout', message: 'timed out', status: 504 };
    b.reply('get_user_profile', { appError: error });
    b.reply('plugin:window|hide', { text: 'Command plugin:window|hide not allowed by ACL' });
    await expect(invokeCommand('get_user_profile')).rejects.toEqual(error);
    // @ts-expect-error: a built-in the page never calls, so the map does not name it
    await expect(invokeCommand('plugin:window|hide')).rejects.toBe('Command plugin:window|hide not allowed by ACL');
    // @ts-expect-error: a misspelt command name fails to compile
    await expect(invokeCommand('Login')).rejects.toBe('Command Login not found');
  });

  it('hands events to listeners until they detach', async () => {
    const b = insideWindow();
    const seen: unknown[] = [];
    const unlisten = await listen('auth://session-expired', (payload) => seen.push(payload));
    b.emit('auth://session-expired', { reason: 'account_deleted' });
    unlisten();
    b.emit('auth://session-expired', { reason: 'later' });
    expect(seen).toEqual([{ reason: 'account_deleted' }]);
    expect(b.callsOf('plugin:event|listen')).toEqual([{ cmd: 'plugin:event|listen', args: { event: 'auth://session-expired' } }]);
  });
});

describe('logger', () => {
  const forwarded = (b: MockBridge) => b.callsOf('log_from_frontend').map((c) => c.args);

  it.each([
    ['no fields', undefined, { level: 'info', message: 'm' }],
    ['only a target', { target: 'frontend::ui' }, { level: 'info', message: 'm', target: 'frontend::ui', fields: {} }],
    [
      'an error object field',
      { target: 'frontend::backup', error: { kind: 'Io', code: 'io.disk_full', message: 'disk full' } },
      { level: 'info', message: 'm', target: 'frontend::backup', fields: { error: 'Io: disk full' } },
    ],
    [
      'a thrown exception and a plain object',
      { component: 'x', error: new RangeError('out'), detail: { a: { b: 1 } } },
      { level: 'info', message: 'm', fields: { component: 'x', error: 'RangeError: out', detail: { a: { b: 1 } } } },
    ],
    [
      'undefined values, functions and dates',
      { gone: undefined, fn: () => 1, at: new Date(Date.UTC(2026, 0, 2, 3, 4, 5)) },
      { level: 'info', message: 'm', fields: { at: '2026-01-02T03:04:05.000Z' } },
    ],
  ])('forwards %s', (_name, fields, expected) => {
    const b = insideWindow();
    logger.info('m', fields);
    expect(forwarded(b)).toEqual([expected]);
    if (fields === undefined) expect(console.info).toHaveBeenCalledWith('m');
    else expect(console.info).toHaveBeenCalledWith('m', fields);
  });

  it.each(['debug', 'info', 'warn', 'error'] as const)('%s writes its own level', (level) => {
    const b = insideWindow();
    logger[level]('line', { n: 1 });
    expect(console[level]).toHaveBeenCalledWith('line', { n: 1 });
    expect(forwarded(b)).toEqual([{ level, message: 'line', fields: { n: 1 } }]);
  });

  it('drops the forward of a cyclic field but still writes the console line', () => {
    const b = insideWindow();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    logger.warn('cycle', { cyclic });
    expect(console.warn).toHaveBeenCalledWith('cycle', { cyclic });
    expect(console.error).toHaveBeenCalledWith('logger: fields serialisation failed; dropping IPC', expect.anything());
    expect(b.calls).toEqual([]);
  });

  it('outside the window writes the console only', () => {
    logger.error('alone', { target: 'frontend::ui' });
    expect(console.error).toHaveBeenCalledWith('alone', { target: 'frontend::ui' });
  });

  it('ignores a failing forward', async () => {
    const b = installMockBridge({ log_from_frontend: { text: 'broken' } });
    bridge = b;
    expect(() => logger.info('still fine')).not.toThrow();
    await Promise.resolve();
    expect(b.callsOf('log_from_frontend')).toHaveLength(1);
  });
});

describe('command wrappers and tracking', () => {
  it('send their commands with the right arguments', async () => {
    const b = insideWindow();
    b.reply('set_update_pending', { value: null });
    b.reply('take_update_outcome', { value: { installed: true, fromVersion: '1.1.6', toVersion: '1.1.7' } });
    b.reply('list_existing_backups', { value: [] });
    b.reply('delete_backup', { value: null });
    b.reply('logout', { value: null });
    await setUpdatePending(true);
    await setUpdatePending(false, '1.2.0');
    await expect(takeUpdateOutcome()).resolves.toEqual({ installed: true, fromVersion: '1.1.6', toVersion: '1.1.7' });
    await listExistingBackups();
    await deleteBackup('/b/00008030');
    await signOut();
    expect(b.calls).toEqual([
      { cmd: 'set_update_pending', args: { pending: true, targetVersion: null } },
      { cmd: 'set_update_pending', args: { pending: false, targetVersion: '1.2.0' } },
      { cmd: 'take_update_outcome', args: {} },
      { cmd: 'list_existing_backups', args: {} },
      { cmd: 'delete_backup', args: { backupPath: '/b/00008030' } },
      { cmd: 'logout', args: {} },
    ]);
  });

  it('signOut outside the window resolves at once', async () => {
    await expect(signOut()).resolves.toBeNull();
  });

  it('track only warns on the console', () => {
    const b = insideWindow();
    track('login_clicked', { from: 'signin' });
    expect(console.warn).toHaveBeenCalledWith('[analytics] track() called before init — event dropped:', 'login_clicked');
    expect(b.calls).toEqual([]);
  });
});
