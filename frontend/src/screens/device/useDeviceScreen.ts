// The device screen's state: the pairing probe, the free-space checks and the three actions.

import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import { useBackup } from '../../state/backup/BackupContext';
import { restartDevicePolling, useDevicePolling } from '../../state/backup/useDevicePolling';
import { LOW_DISK_HEADROOM_BYTES, formatGigabytes, hasExistingBackup } from '../../state/backup/deviceInfo';
import type { DeviceRecord } from '../../core/wire/backup';
import { failureText, pairFailureText, shortfall, usedBytes, type DiskWarning } from './deviceChecks';
import { useToast } from '../../ui/ToastService';

const PAGE = { page: 'DeviceDetected' } as const;

export { pairFailureText, type DiskWarning };

export function useDeviceScreen() {
  const navigate = useNavigate();
  const toast = useToast();
  const backup = useBackup();
  const { status, device } = useDevicePolling();
  const state = status?.state;
  const udid = device?.udid;

  const [rescanning, setRescanning] = useState(false);
  const [pairing, setPairing] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [diskWarning, setDiskWarning] = useState<DiskWarning | null>(null);
  const [checkingDisk, setCheckingDisk] = useState(false);
  const [pairValid, setPairValid] = useState<boolean | null>(null);
  const [pairReason, setPairReason] = useState<string | null>(null);
  // A new phone or state forgets the last probe's answer until the next one comes.
  const [probed, setProbed] = useState({ udid, state });
  if (probed.udid !== udid || probed.state !== state) {
    setProbed({ udid, state });
    setPairValid(null);
    setPairReason(null);
  }
  const [icloudShown, setIcloudShown] = useState(true);
  const [passwordOpen, setPasswordOpen] = useState(false);
  const busy = useRef({ rescan: false, pair: false, connect: false });

  useEffect(() => {
    if (state === 'disconnected') navigate('/discovery');
  }, [state, navigate]);

  // The pairing probe: a failure counts as valid, a reply overtaken by a later change is dropped.
  useEffect(() => {
    if (!udid || state !== 'ready') return;
    let stale = false;
    invokeCommand('validate_pair', { udid }).then(
      (reply) => {
        if (stale) return;
        setPairValid(reply.valid);
        setPairReason(reply.valid ? null : (reply.reason ?? null));
      },
      (e: unknown) => {
        if (stale) return;
        logger.warn('validate_pair probe failed', { target: 'frontend::device', ...PAGE, error: e });
        setPairValid(true);
      },
    );
    return () => {
      stale = true;
    };
  }, [udid, state]);

  const total = device?.deviceTotalBytes;
  const free = device?.deviceFreeBytes;
  const name = device?.name;
  const hasDevice = device !== null;
  useEffect(() => {
    if (!hasDevice || !udid || !isDesktopWindow()) return;
    const required = usedBytes({ deviceTotalBytes: total, deviceFreeBytes: free } as DeviceRecord);
    if (required === null) {
      logger.info('disk-space proactive check skipped (device storage data unavailable)', {
        target: 'frontend::backup',
        ...PAGE,
        hasTotal: typeof total === 'number',
        hasFree: typeof free === 'number',
      });
      return;
    }
    let stale = false;
    (async () => {
      try {
        const dir = await invokeCommand('get_backup_dir');
        const earlier = await hasExistingBackup(dir, udid);
        const space = await invokeCommand('check_disk_space', { path: dir });
        if (stale) return;
        if (!earlier && space.freeBytes < required) {
          setDiskWarning(shortfall(required, space.freeBytes, dir, name ?? ''));
        } else {
          setDiskWarning(null);
        }
      } catch (e) {
        if (!stale) logger.warn('disk-space proactive check failed', { target: 'frontend::backup', ...PAGE, error: e });
      }
    })();
    return () => {
      stale = true;
    };
  }, [hasDevice, udid, total, free, name]);

  const rescan = async () => {
    if (busy.current.rescan || !isDesktopWindow()) return;
    busy.current.rescan = true;
    setRescanning(true);
    try {
      await restartDevicePolling(PAGE);
    } catch {
      // The fresh status arrives through the device watch; a failed restart shows nothing here.
    } finally {
      busy.current.rescan = false;
      setRescanning(false);
    }
  };

  const pair = async () => {
    if (!udid || busy.current.pair) return;
    busy.current.pair = true;
    setPairing(true);
    setErrorText(null);
    try {
      await invokeCommand('pair_device', { udid });
    } catch (e) {
      setErrorText(pairFailureText(e));
    } finally {
      busy.current.pair = false;
      setPairing(false);
    }
  };

  const connect = async () => {
    if (!device || !udid || backup.starting || busy.current.connect) return;
    busy.current.connect = true;
    setErrorText(null);
    setDiskWarning(null);
    setCheckingDisk(true);
    try {
      if (isDesktopWindow()) {
        try {
          const required = usedBytes(device);
          const dir = await invokeCommand('get_backup_dir');
          if (required !== null && !(await hasExistingBackup(dir, udid))) {
            const space = await invokeCommand('check_disk_space', { path: dir });
            if (space.freeBytes < required) {
              setDiskWarning(shortfall(required, space.freeBytes, dir, device.name ?? ''));
            } else if (space.freeBytes - required < LOW_DISK_HEADROOM_BYTES) {
              toast.show(
                `Low disk space — backup may need up to ~${formatGigabytes(required)} and you have ${formatGigabytes(space.freeBytes)} free, only ~${formatGigabytes(space.freeBytes - required)} of headroom.`,
                { tone: 'warn', durationMs: 5500 },
              );
            }
          }
        } catch (e) {
          logger.warn('disk-space pre-flight failed', { target: 'frontend::backup', ...PAGE, error: e });
        }
      }
      try {
        await backup.start(udid, { full: false });
        toast.show('Starting backup… your iPhone may ask for a password.', { tone: 'warn', durationMs: 6000 });
        navigate('/connecting');
      } catch (e) {
        setErrorText(failureText(e, 'Could not start backup. Please try again.'));
      }
    } finally {
      busy.current.connect = false;
      setCheckingDisk(false);
    }
  };

  const turnOffEncryption = () => {
    setPasswordOpen(true);
    toast.show('Your iPhone is asking for a backup password. Enter it to continue.', { tone: 'warn', durationMs: 6000 });
  };

  return {
    state,
    device,
    starting: backup.starting,
    rescanning,
    pairing,
    errorText,
    diskWarning,
    checkingDisk,
    // A ready phone whose pairing record the probe found no longer valid.
    stale: state === 'ready' && pairValid === false,
    pairReason,
    icloudShown,
    dismissIcloud: () => setIcloudShown(false),
    passwordOpen,
    closePassword: () => setPasswordOpen(false),
    rescan,
    pair,
    connect,
    turnOffEncryption,
    goTo: (path: string) => navigate(path),
  };
}
