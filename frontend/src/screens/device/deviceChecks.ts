// What the device screen says about a failure, and how much room a backup of the phone may need.

import { isAppError } from '../../core/errors';
import type { DeviceRecord } from '../../core/wire/backup';

export interface DiskWarning {
  requiredBytes: number;
  availableBytes: number;
  shortfallBytes: number;
  backupDir: string;
  deviceName: string;
}

export function failureText(e: unknown, fallback: string): string {
  if (isAppError(e)) return e.message;
  if (e instanceof Error) return e.message;
  return fallback;
}

export function pairFailureText(e: unknown): string {
  const message = failureText(e, 'Pairing failed. Please try again.');
  const lower = message.toLowerCase();
  if (lower.includes('trustrequiredordenied') || lower.includes('trust')) return 'Tap Trust on your iPhone, then try again.';
  if (lower.includes('devicelocked')) return 'Unlock your iPhone and try again.';
  return message;
}

export function usedBytes(device: DeviceRecord): number | null {
  const total = device.deviceTotalBytes;
  const free = device.deviceFreeBytes;
  if (typeof total !== 'number' || typeof free !== 'number' || total <= free) return null;
  return total - free;
}

export function shortfall(requiredBytes: number, availableBytes: number, backupDir: string, deviceName: string): DiskWarning {
  return { requiredBytes, availableBytes, shortfallBytes: requiredBytes - availableBytes, backupDir, deviceName };
}
