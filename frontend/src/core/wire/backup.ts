// Payloads of the core's device, backup and Apple-software events, and `check_env`'s answer.

export type DeviceState =
  'disconnected' | 'drivers_not_installed' | 'multiple_devices' | 'detecting' | 'needs_pairing' | 'locked' | 'ready';

export interface DeviceRecord {
  udid: string;
  name: string;
  ios: string;
  productType: string;
  buildVersion?: string | null;
  serialNumber?: string | null;
  willEncrypt: boolean;
  paired: boolean;
  deviceFreeBytes?: number | null;
  deviceTotalBytes?: number | null;
  deviceRestoreAvailableBytes?: number | null;
}

export interface DeviceStatus {
  state: DeviceState;
  device: DeviceRecord | null;
  errorCode: string | null;
  errorDetail: string | null;
}

export interface BackupProgress {
  phase: 'starting' | 'in_progress' | 'complete' | 'cancelled';
  percent: number;
  mode?: 'full' | 'incremental';
}

export interface BackupReconnecting {
  attempt: number;
  maxAttempts: number;
  errorCode: string;
}

export interface BackupComplete {
  backupPath: string;
  udid: string;
  durationSec: number;
}

export interface BackupError {
  errorCode: string;
  detail: string;
  isRetryable: boolean;
}

export interface EnvCheck {
  platform?: string;
  appleDriverInstalled: boolean;
  usbmuxdReachable: boolean;
  sidecarVersion?: string;
}

export interface InstallProgress {
  stage: string;
  percent: number;
  bytesDownloaded: number;
  totalBytes: number;
}
