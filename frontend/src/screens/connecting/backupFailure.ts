// Sorts a failed backup into the kind of next step it needs, and words it for the user.

export type FailureKind = 'password' | 'locked' | 'phoneFull' | 'computerFull' | 'other';

const PASSWORD_CODES = [
  'EncryptedBackupPasswordRequired',
  'BackupEncryptionRequired',
  'PasswordRequired',
  'BackupPasswordRequired',
  'EncryptedBackup',
];
const PASSWORD_PATTERN = /password.*required|encrypted.*backup|encryption.*required|enter.*backup.*password|will.?encrypt/i;
const LOCKED_PATTERN = /device.{0,4}lock|MBErrorDomain.?\/?208|errorcode["']?\s*:\s*208/i;
const PHONE_FULL_PATTERN = /mberrordomain\/105|free (disk )?space on (the )?device/i;
const COMPUTER_FULL_CODES = ['DiskFull', 'NoSpaceLeft', 'OutOfDiskSpace'];
const COMPUTER_FULL_PATTERN = /no space left on device|disk.{0,4}full|insufficient.{0,12}disk|enospc|notenoughdiskspace/i;

export function classifyFailure(code: string, detail: string): FailureKind {
  const either = (pattern: RegExp) => pattern.test(code) || pattern.test(detail);
  if (PASSWORD_CODES.includes(code) || either(PASSWORD_PATTERN)) return 'password';
  if (code === 'DeviceLocked' || either(LOCKED_PATTERN)) return 'locked';
  if (code === 'DeviceStorageFull' || either(PHONE_FULL_PATTERN)) return 'phoneFull';
  if (COMPUTER_FULL_CODES.includes(code) || either(COMPUTER_FULL_PATTERN)) return 'computerFull';
  return 'other';
}

export function readableCode(code: string): string {
  const spaced = code.replace(/([a-z])([A-Z])/g, '$1 $2');
  return spaced.charAt(0).toUpperCase() + spaced.slice(1).toLowerCase();
}

export const SIDEWAYS_TEXT =
  'Something went sideways during the backup. Try reconnecting your iPhone and tapping Try again — your previous progress is safe.';

export function cleanDetail(detail: string): string {
  return detail
    .replace(/^\[\s*(?:WinError|Errno)\s*\d+\s*\]\s*/i, '')
    .replace(/^\(\s*os error\s*\d+\s*\)\s*/i, '')
    .trim();
}

function otherExplanation(code: string, detail: string): string {
  const c = code.toLowerCase();
  if (c.includes('connectionterminated'))
    return "Your iPhone disconnected partway through the backup. Plug it back in, make sure it's unlocked, then tap Try again.";
  if (c.includes('connectiontimeout') || c.includes('timeout'))
    return "Your iPhone took too long to respond. Unlock it, keep it plugged in, and tap Try again — we'll pick up where we left off.";
  if (c.includes('connectionrefused'))
    return "Couldn't open a connection to your iPhone. Unplug the cable, plug it back in, unlock the phone, then tap Try again.";
  if (c.includes('sidecar') && c.includes('exit'))
    return 'Our backup helper closed unexpectedly. Tap Try again — this is usually a temporary blip.';
  const cleaned = cleanDetail(detail);
  if (cleaned !== '' && !/^[A-Z][A-Za-z0-9]*(?:Error|Exception)$/.test(cleaned)) return cleaned;
  return SIDEWAYS_TEXT;
}

export interface FailureView {
  kind: FailureKind;
  title: string;
  subtitle: string;
  heading: string;
  explanation: string;
}

const FIXED: Record<Exclude<FailureKind, 'other'>, Omit<FailureView, 'kind'>> = {
  password: {
    title: 'Password required',
    subtitle: 'Your iPhone needs the backup password before we can continue.',
    heading: 'Your iPhone is asking for a backup password',
    explanation: "Enter the password you set when you turned on encrypted backups in iOS, and we'll continue.",
  },
  locked: {
    title: 'iPhone is locked',
    subtitle: 'Unlock your iPhone before we can read the backup.',
    heading: 'Your iPhone is locked',
    explanation:
      "Unlock your iPhone (and tap Trust This Computer if it asks), then tap Try again. iOS won't let us read the backup until the screen is unlocked.",
  },
  phoneFull: {
    title: 'Not enough space on your iPhone',
    subtitle: 'Your iPhone needs working room to prepare the backup.',
    heading: 'Not enough free space to finish',
    explanation:
      'Your iPhone is too full to prepare a backup. Free up a few GB on the iPhone by deleting unused apps, photos, or videos, then tap Try again.',
  },
  computerFull: {
    title: 'Not enough space on this computer',
    subtitle: 'The backup folder ran out of room.',
    heading: 'Not enough free space to finish',
    explanation:
      'This computer ran out of free space for the backup. Free up disk space (or choose a different backup folder in Settings), then tap Try again.',
  },
};

export function describeFailure(code: string, detail: string): FailureView {
  const kind = classifyFailure(code, detail);
  if (kind !== 'other') return { kind, ...FIXED[kind] };
  return {
    kind,
    title: 'Backup failed',
    subtitle: 'The sidecar reported a problem mid-run.',
    heading: code === 'Cancelled' ? 'Backup cancelled' : readableCode(code),
    explanation: otherExplanation(code, detail),
  };
}

export const FAILURE_TOASTS: Partial<Record<FailureKind, string>> = {
  password: 'Your iPhone is asking for a backup password. Enter it to continue.',
  locked: 'Unlock your iPhone to continue the backup.',
};
