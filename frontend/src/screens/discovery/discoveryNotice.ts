// What discovery tells the user about the computer's setup and the phone's state, if anything.

import type { DeviceStatus, EnvCheck } from '../../core/wire/backup';

export interface Notice {
  tone: 'error' | 'warn';
  title: string;
  text: string;
}

export function discoveryNotice(
  platform: string,
  env: EnvCheck | null,
  envError: string | null,
  status: DeviceStatus | null,
  freshBackup: boolean,
): Notice | null {
  const windows = platform === 'windows';
  const linux = platform === 'linux';
  if (envError !== null)
    return {
      tone: 'error',
      title: "Quillmere couldn't start its iPhone helper",
      text: 'Close Quillmere and open it again. If this keeps happening, reinstall Quillmere.',
    };
  if (env && !env.usbmuxdReachable)
    return {
      tone: 'error',
      title: 'Your computer can’t see iPhones right now',
      text: windows
        ? 'Install the Apple Devices app from the Microsoft Store, then restart your computer.'
        : linux
          ? 'Make sure the usbmuxd service is installed and running, then plug your iPhone back in.'
          : 'Unplug your iPhone, restart your Mac, then plug it back in.',
    };
  if (env && !env.appleDriverInstalled)
    return {
      tone: 'warn',
      title: 'Your computer needs Apple’s iPhone software',
      text: windows
        ? 'Install the Apple Devices app from the Microsoft Store (or iTunes), then try again.'
        : linux
          ? "Install usbmuxd and libimobiledevice from your distribution's packages, then try again."
          : 'Update macOS in System Settings → General → Software Update, then try again.',
    };
  if (status?.state === 'drivers_not_installed')
    return {
      tone: 'error',
      title: 'Drivers not installed',
      text:
        status.errorDetail ||
        (linux
          ? 'Make sure the usbmuxd service is installed and running, then reconnect your iPhone.'
          : 'Install Apple Devices from the Microsoft Store and reconnect your iPhone.'),
    };
  if (status?.state === 'multiple_devices')
    return { tone: 'warn', title: 'Multiple devices detected', text: 'Disconnect all but one iPhone, then click Rescan.' };
  if (status?.errorCode === 'ListFailed')
    return { tone: 'error', title: "We couldn't look for your iPhone", text: 'Unplug your iPhone, plug it back in, then click Rescan.' };
  if (freshBackup && !status?.device)
    return {
      tone: 'warn',
      title: 'Connect your iPhone',
      text: 'Plug your iPhone into this computer with its cable and unlock it. The backup you have now is out of date, and a new one needs the phone connected.',
    };
  return null;
}
