import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, renderScreen } from './screenHarness';
import { EncryptionPasswordModal, isWrongPassword } from '../src/screens/device/EncryptionPasswordModal';
import { quietConsole } from './quietConsole';

let bridge: MockBridge;
const onClose = vi.fn();
const onSuccess = vi.fn();

function open() {
  renderScreen('/device', <EncryptionPasswordModal open udid="u-1" onClose={onClose} onSuccess={onSuccess} />);
}
const clock = () => screen.getByTestId('encryption-countdown');
const field = () => screen.getByLabelText('iPhone backup password') as HTMLInputElement;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const submit = () => fireEvent.click(screen.getByRole('button', { name: /Disable & continue/ }));

beforeEach(() => {
  vi.useFakeTimers();
  onClose.mockReset();
  onSuccess.mockReset();
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null }, clean_encrypted_backup: { value: null } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('password dialog', () => {
  it('counts down from 2:00, turning mauve from 15 s', () => {
    open();
    expect(clock().textContent).toBe('2:00');
    for (let i = 0; i < 104; i++) act(() => vi.advanceTimersByTime(1000));
    expect(clock().textContent).toBe('0:16');
    expect(clock().style.color).toBe('var(--muted)');
    for (let i = 0; i < 2; i++) act(() => vi.advanceTimersByTime(1000));
    expect(clock().textContent).toBe('0:14');
    expect(clock().style.color).toBe('var(--mauve)');
  });

  it('stands still while the request runs', async () => {
    bridge.reply('disable_encryption', { never: true });
    open();
    for (let i = 0; i < 5; i++) act(() => vi.advanceTimersByTime(1000));
    type('pear-tree-42');
    submit();
    for (let i = 0; i < 30; i++) await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(clock().textContent).toBe('1:55');
    expect(screen.getByRole('button', { name: 'Disabling…' })).toBeTruthy();
  });

  it.each([
    ['sidecar reported error [BackupFailed]: Password is invalid', true],
    ['PASSWORD WRONG', true],
    ['sidecar reported error [EncryptedBackupPasswordRequired]: needed', true],
    ['sidecar reported error [BackupFailed]: The password is incorrect', true],
    ['sidecar reported error [DeviceLocked]: Device is locked', false],
    ['password: empty or too long', false],
  ])('%s is a wrong password: %s', async (message, wrong) => {
    expect(isWrongPassword(message)).toBe(wrong);
    bridge.reply('disable_encryption', { appError: { kind: 'Device', code: 'device.sidecar', message } });
    open();
    for (let i = 0; i < 30; i++) act(() => vi.advanceTimersByTime(1000));
    expect(clock().textContent).toBe('1:30');
    type('apple-tree-41');
    submit();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('alert').textContent).toBe(wrong ? 'Incorrect password. Please try again.' : message);
    expect(field().value).toBe(wrong ? '' : 'apple-tree-41');
    expect(clock().textContent).toBe('2:00');
    expect(onSuccess).not.toHaveBeenCalled();
  });

  it('turns encryption off, clears the old folder and hands back, never logging the password', async () => {
    bridge.reply('disable_encryption', { value: null });
    bridge.reply('clean_encrypted_backup', { text: 'rename failed' });
    open();
    type('pear-tree-42');
    fireEvent.submit(field());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('disable_encryption')[0].args).toEqual({ udid: 'u-1', password: 'pear-tree-42' });
    expect(bridge.callsOf('clean_encrypted_backup')[0].args).toEqual({ udid: 'u-1' });
    expect(onSuccess).toHaveBeenCalledTimes(1);
    expect(screen.getByText('iPhone reconfigured. Retrying backup…')).toBeTruthy();
    const logged = JSON.stringify(bridge.callsOf('log_from_frontend'));
    expect(logged).toContain('clean_encrypted_backup failed (continuing)');
    expect(logged).not.toContain('pear-tree-42');
  });

  it('ignores an empty field', () => {
    open();
    fireEvent.submit(field());
    expect(bridge.callsOf('disable_encryption')).toHaveLength(0);
    expect((screen.getByRole('button', { name: /Disable & continue/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('at 0 closes with a toast and returns to discovery', () => {
    open();
    for (let i = 0; i < 120; i++) act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText('Password not entered in time. Returned to discovery — try again when ready.')).toBeTruthy();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(currentPath()).toBe('/discovery');
  });
});
