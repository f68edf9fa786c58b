// A screen's own view of the core's device status. The core keeps polling after the screen goes:
// only Rescan stops and restarts it.

import { useEffect, useState } from 'react';
import { invokeCommand, isDesktopWindow, listen } from '../../core/bridge';
import { logger } from '../../core/logger';
import type { DeviceRecord, DeviceStatus } from '../../core/wire/backup';

export interface DevicePollingView {
  status: DeviceStatus | null;
  device: DeviceRecord | null;
  errorCode: string | null;
}

export function useDevicePolling(): DevicePollingView {
  const [status, setStatus] = useState<DeviceStatus | null>(null);

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let gone = false;
    let detach: (() => void) | null = null;
    (async () => {
      try {
        const d = await listen('device-status', (payload) => {
          if (!gone) setStatus(payload);
        });
        if (gone) {
          d();
          return;
        }
        detach = d;
        await invokeCommand('start_device_polling');
      } catch (e) {
        logger.warn('useDevicePolling failed to start', {
          target: 'frontend::device',
          component: 'useDevicePolling',
          error: e,
        });
      }
    })();
    return () => {
      gone = true;
      detach?.();
    };
  }, []);

  return { status, device: status?.device ?? null, errorCode: status?.errorCode ?? null };
}

const RESCAN_SETTLE_MS = 2500;

// Rescan: stops and restarts the core's polling, then gives the fresh status time to arrive (it comes
// through the device watch). A failed stop is logged and the start still tried; a failed start rejects.
export async function restartDevicePolling(page: { page: string }): Promise<void> {
  try {
    await invokeCommand('stop_device_polling');
  } catch (e) {
    logger.warn('stop_device_polling failed during rescan', { target: 'frontend::device', ...page, error: e });
  }
  await invokeCommand('start_device_polling');
  await new Promise((resolve) => setTimeout(resolve, RESCAN_SETTLE_MS));
}
