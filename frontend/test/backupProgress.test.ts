import { describe, expect, it } from 'vitest';
import { BACKUP_STAGES, clampPercent, shuffled, stageIndex, stageStatus } from '../src/screens/connecting/backupStages';
import { describeFailure, readableCode, SIDEWAYS_TEXT } from '../src/screens/connecting/backupFailure';

const statuses = (p: number) => BACKUP_STAGES.map((_, i) => stageStatus(i, p));

describe('backup stages', () => {
  it.each([
    [19.5, 0, ['current', 'upcoming', 'upcoming', 'upcoming', 'upcoming']],
    [40, 2, ['complete', 'complete', 'current', 'upcoming', 'upcoming']],
    [94.9, 3, ['complete', 'complete', 'complete', 'current', 'upcoming']],
    [95, 4, ['complete', 'complete', 'complete', 'complete', 'current']],
    [100, 4, ['complete', 'complete', 'complete', 'complete', 'complete']],
  ])('p %s', (p, current, expected) => {
    expect(stageIndex(p)).toBe(current);
    expect(statuses(p)).toEqual(expected);
  });

  it('names the stage for p 40 and 94.9', () => {
    expect(BACKUP_STAGES[stageIndex(40)].label).toBe('Copying your messages');
    expect(BACKUP_STAGES[stageIndex(94.9)].label).toBe('Checking everything copied correctly');
  });

  it.each([
    [130, 100],
    [-3, 0],
    [undefined, 0],
    [52.4, 52.4],
  ])('clamps %s to %s', (value, expected) => {
    expect(clampPercent(value)).toBe(expected);
  });

  it('shuffles from the last index down, one draw per swap', () => {
    const draws = [0.9, 0.1, 0.5, 0.0, 0.7];
    let n = 0;
    const out = shuffled(['a', 'b', 'c', 'd', 'e', 'f'], () => draws[n++]);
    // Swaps, from the last index down: 5↔5, 4↔0, 3↔2, 2↔0, 1↔1.
    expect(out).toEqual(['d', 'b', 'e', 'c', 'a', 'f']);
    expect(n).toBe(5);
  });
});

describe('failure classifier', () => {
  const PASSWORD = 'Your iPhone is asking for a backup password';
  const LOCKED = 'Your iPhone is locked';
  const FULL = 'Not enough free space to finish';
  it.each([
    ['BackupEncryptionRequired', '', 'password', PASSWORD],
    ['Unknown', 'Encryption is required by this device', 'password', PASSWORD],
    ['BackupFailed', 'Please enter the backup password (encrypted backup)', 'password', PASSWORD],
    ['BackupFailed', 'MBErrorDomain/208', 'locked', LOCKED],
    ['BackupFailed', '{"errorcode": 208}', 'locked', LOCKED],
    ['DeviceLocked', '', 'locked', LOCKED],
    ['Unknown', 'MBErrorDomain/105', 'phoneFull', FULL],
    ['BackupFailed', 'not enough free space on the device', 'phoneFull', FULL],
    ['OutOfDiskSpace', '', 'computerFull', FULL],
    ['DiskFull', '', 'computerFull', FULL],
    ['Unknown', 'write error: ENOSPC', 'computerFull', FULL],
    ['Unknown', 'No space left on device', 'computerFull', FULL],
    ['BackupFailed', 'BrokenPipeError', 'other', 'Backup failed'],
    ['Cancelled', 'Cancelled by user', 'other', 'Backup cancelled'],
    ['ConnectionTerminated', '', 'other', 'Connection terminated'],
  ])('%s / %s → %s', (code, detail, kind, heading) => {
    const view = describeFailure(code, detail);
    expect(view.kind).toBe(kind);
    expect(view.heading).toBe(heading);
  });

  it('titles the phone-full and computer-full kinds apart', () => {
    expect(describeFailure('DeviceStorageFull', '').title).toBe('Not enough space on your iPhone');
    expect(describeFailure('DiskFull', '').title).toBe('Not enough space on this computer');
  });

  it.each([
    [
      'ConnectionTerminated',
      '',
      'Connection terminated',
      "Your iPhone disconnected partway through the backup. Plug it back in, make sure it's unlocked, then tap Try again.",
    ],
    [
      'ConnectionTimeout',
      '',
      'Connection timeout',
      "Your iPhone took too long to respond. Unlock it, keep it plugged in, and tap Try again — we'll pick up where we left off.",
    ],
    [
      'DeviceDisconnectedOrTimeout',
      'lost',
      'Device disconnected or timeout',
      "Your iPhone took too long to respond. Unlock it, keep it plugged in, and tap Try again — we'll pick up where we left off.",
    ],
    ['LockdowndConnectFailed', '[Errno 111] Connection refused', 'Lockdownd connect failed', 'Connection refused'],
    ['SidecarExited', '', 'Sidecar exited', 'Our backup helper closed unexpectedly. Tap Try again — this is usually a temporary blip.'],
    ['InternalError', '(os error 5) Access is denied.', 'Internal error', 'Access is denied.'],
    ['InternalError', '[WinError 32] The file is in use.', 'Internal error', 'The file is in use.'],
    ['BackupFailed', 'BrokenPipeError', 'Backup failed', SIDEWAYS_TEXT],
    ['BackupFailed', 'ConnectionAbortedError', 'Backup failed', SIDEWAYS_TEXT],
    ['BackupFailed', '   ', 'Backup failed', SIDEWAYS_TEXT],
    ['BackupFailed', 'brokenPipeError', 'Backup failed', 'brokenPipeError'],
    ['Cancelled', 'Cancelled by user', 'Backup cancelled', 'Cancelled by user'],
  ])('other kind %s / %s', (code, detail, heading, explanation) => {
    expect(describeFailure(code, detail)).toEqual({
      kind: 'other',
      title: 'Backup failed',
      subtitle: 'The sidecar reported a problem mid-run.',
      heading,
      explanation,
    });
  });

  it('compares code lists exactly', () => {
    expect(describeFailure('devicelocked', '').kind).toBe('locked'); // by pattern, not by the list
    expect(describeFailure('diskfull', '').kind).toBe('computerFull');
    expect(describeFailure('devicestoragefull', '').kind).toBe('other');
  });

  it('makes codes readable', () => {
    expect(readableCode('DeviceDisconnectedOrTimeout')).toBe('Device disconnected or timeout');
    expect(readableCode('UsbMuxdUnavailable')).toBe('Usb muxd unavailable');
  });
});
