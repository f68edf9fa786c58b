// The connected iPhone and the one next step its state calls for: pair, unlock, turn backup
// encryption off, or connect (which starts the backup). The free-space checks only ever warn.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { useWindowWidth } from '../../app/windowWidth';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { useBackup } from '../../state/backup/BackupContext';
import { restartDevicePolling, useDevicePolling } from '../../state/backup/useDevicePolling';
import {
  LOW_DISK_HEADROOM_BYTES,
  formatGigabytes,
  hasExistingBackup,
  initials,
  modelName,
} from '../../state/backup/deviceInfo';
import type { DeviceRecord } from '../../state/backup/types';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { MacMessagesShortcut } from '../discovery/MacMessagesShortcut';
import { EncryptionPasswordModal } from './EncryptionPasswordModal';

const PAGE = { page: 'DeviceDetected' } as const;
const NARROW_WIDTH = 720;

const STATUS_LABELS: Record<string, string> = {
  ready: 'CONNECTED',
  needs_pairing: 'NEEDS PAIRING',
  locked: 'DEVICE LOCKED',
};

interface DiskWarning {
  requiredBytes: number;
  availableBytes: number;
  shortfallBytes: number;
  backupDir: string;
  deviceName: string;
}

function failureText(e: unknown, fallback: string): string {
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

function usedBytes(device: DeviceRecord): number | null {
  const total = device.deviceTotalBytes;
  const free = device.deviceFreeBytes;
  if (typeof total !== 'number' || typeof free !== 'number' || total <= free) return null;
  return total - free;
}

function useNarrow(): boolean {
  return useWindowWidth() < NARROW_WIDTH;
}

export function DeviceScreen() {
  const navigate = useNavigate();
  const toast = useToast();
  const backup = useBackup();
  const { status, device } = useDevicePolling();
  const narrow = useNarrow();
  const state = status?.state;
  const udid = device?.udid;

  const [rescanning, setRescanning] = useState(false);
  const [pairing, setPairing] = useState(false);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [diskWarning, setDiskWarning] = useState<DiskWarning | null>(null);
  const [checkingDisk, setCheckingDisk] = useState(false);
  const [pairValid, setPairValid] = useState<boolean | null>(null);
  const [pairReason, setPairReason] = useState<string | null>(null);
  const [icloudShown, setIcloudShown] = useState(true);
  const [passwordOpen, setPasswordOpen] = useState(false);
  const busy = useRef({ rescan: false, pair: false, connect: false });

  useEffect(() => {
    if (state === 'disconnected') navigate('/discovery');
  }, [state, navigate]);

  // The pairing probe: a failure counts as valid, a reply overtaken by a later change is dropped.
  useEffect(() => {
    setPairValid(null);
    setPairReason(null);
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
          setDiskWarning({
            requiredBytes: required,
            availableBytes: space.freeBytes,
            shortfallBytes: required - space.freeBytes,
            backupDir: dir,
            deviceName: name ?? '',
          });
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
              setDiskWarning({
                requiredBytes: required,
                availableBytes: space.freeBytes,
                shortfallBytes: required - space.freeBytes,
                backupDir: dir,
                deviceName: device.name ?? '',
              });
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

  if (!device) {
    return (
      <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
        <PageHeader title="No device connected" />
        <div style={{ flex: 1, display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 12, textAlign: 'center', padding: 24 }}>
          <div className="qm-serif" style={{ fontSize: 26, fontWeight: 500 }}>
            Plug an iPhone in to continue.
          </div>
          <div style={{ fontSize: 13, color: 'var(--muted)' }}>We didn't detect a device. Make sure the cable is data-capable.</div>
          <button type="button" className="qm-btn qm-btn-ghost" onClick={() => navigate('/discovery')}>
            Back to discovery
          </button>
        </div>
      </div>
    );
  }

  const deviceName = device.name;
  const label = state ? STATUS_LABELS[state] : undefined;
  const stale = state === 'ready' && pairValid === false;
  const gold = { padding: '14px 22px' } as const;
  let primary: ReactNode;
  if (state === 'needs_pairing' || stale) {
    primary = (
      <button type="button" className="qm-btn qm-btn-gold" data-tour="device-primary" style={gold} disabled={pairing} onClick={pair}>
        {pairing ? 'Waiting for Trust…' : `${stale ? 'Re-pair' : 'Pair'} ${deviceName}`} <Icon name="chevronRight" size={14} />
      </button>
    );
  } else if (state === 'locked') {
    primary = (
      <button type="button" className="qm-btn qm-btn-ghost" style={gold} disabled title="Unlock your iPhone">
        <Icon name="lock" size={14} /> Unlock your iPhone
      </button>
    );
  } else if (device.willEncrypt) {
    primary = (
      <button type="button" className="qm-btn qm-btn-gold" data-tour="device-primary" style={gold} onClick={turnOffEncryption}>
        <Icon name="lock" size={14} /> Disable encryption &amp; continue
      </button>
    );
  } else {
    primary = (
      <button
        type="button"
        className="qm-btn qm-btn-gold"
        data-tour="device-primary"
        style={gold}
        disabled={checkingDisk || backup.starting}
        onClick={connect}
      >
        {checkingDisk ? 'Checking disk…' : backup.starting ? 'Starting…' : `Connect ${deviceName}`} <Icon name="chevronRight" size={14} />
      </button>
    );
  }

  const ios = device.buildVersion ? `${device.ios} (${device.buildVersion})` : device.ios;
  const details: [string, string][] = [
    ['Model', modelName(device.productType)],
    ['iOS', ios],
    ['UDID', device.udid],
    ['Paired', device.paired ? 'yes' : 'no'],
  ];

  return (
    <div style={{ position: 'relative', height: '100%', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
      <div className="qm-blob" style={{ width: 460, height: 460, background: '#F2D9A8', top: -160, left: '18%', opacity: 0.55 }} />
      <div className="qm-blob" style={{ width: 340, height: 340, background: '#D5E4DE', bottom: -120, right: -60, opacity: 0.45 }} />
      <PageHeader
        title={
          <span style={{ display: 'inline-flex', alignItems: 'center', gap: 12 }}>
            <span>Device found</span>
            <button type="button" className="qm-btn qm-btn-ghost" disabled={rescanning} onClick={rescan}>
              <Icon name="refresh" size={14} /> {rescanning ? 'Rescanning…' : 'Rescan'}
            </button>
          </span>
        }
        actions={<MacMessagesShortcut />}
      />
      <div
        className="qm-scroll"
        style={{ flex: 1, position: 'relative', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 16, padding: 'clamp(8px, 1.5vh, 12px) clamp(14px, 3vw, 32px) clamp(16px, 3vh, 24px)' }}
      >
        <PhoneDrawing name={deviceName} narrow={narrow} />
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, flexWrap: 'wrap', justifyContent: 'center' }}>
          <span className="qm-serif" style={{ fontSize: 'clamp(22px, 2.4vw, 28px)', fontWeight: 500 }}>
            {deviceName}
          </span>
          {device.willEncrypt && (
            <span className="qm-chip qm-chip-mauve">
              <Icon name="lock" size={11} /> Encryption enabled
            </span>
          )}
        </div>
        <div className="qm-mono" style={{ fontSize: 11, color: 'var(--muted)' }}>
          <span style={{ color: 'var(--sage)' }}>● </span>
          {label ?? ''} · iOS {device.ios.toUpperCase()} · {modelName(device.productType)}
        </div>
        {icloudShown && (
          <div className="qm-fade-up" style={banner('var(--gold-soft)', 'var(--gold)')}>
            <Disc size={28} color="var(--gold)" icon="info" />
            <div style={{ flex: 1, fontSize: 12.5, color: 'var(--muted)', lineHeight: 1.5 }}>
              <b style={{ color: 'var(--ink)' }}>Using iCloud for Messages or Photos?</b>{' '}
              Turn off iCloud sync for Messages and Photos in your iPhone Settings, and wait for them to download —
              otherwise some content will be missing.{' '}
              <button type="button" style={linkButton} onClick={() => navigate('/help#icloud-messages')}>
                Show me how <Icon name="chevronRight" size={11} />
              </button>
            </div>
            <button
              type="button"
              aria-label="Dismiss iCloud heads-up"
              onClick={() => setIcloudShown(false)}
              style={{ background: 'var(--gold)', color: '#fff', border: 'none', borderRadius: 999, padding: '6px 12px', fontSize: 12, fontWeight: 600, cursor: 'pointer' }}
            >
              Got it
            </button>
          </div>
        )}
        {device.willEncrypt && (
          <div style={banner('var(--mauve-soft)', 'var(--mauve)')}>
            <Disc size={32} color="var(--mauve)" icon="lock" />
            <div style={{ flex: 1, fontSize: 12.5, lineHeight: 1.5 }}>
              <b style={{ color: 'var(--mauve)' }}>Your iPhone is asking for a backup password</b>
              <div style={{ color: 'var(--muted)' }}>
                Enter the iOS backup password below so Quillmere can read your messages. If you leave the password
                prompt untouched, it closes by itself after 2 minutes.
              </div>
            </div>
          </div>
        )}
        {diskWarning && (
          <div data-testid="disk-warning" style={{ ...banner('var(--gold-soft)', 'var(--gold)'), color: 'var(--gold-ink)' }}>
            <Disc size={36} color="var(--gold)" icon="info" />
            <div style={{ flex: 1, fontSize: 12.5, lineHeight: 1.55 }}>
              <div className="qm-serif" style={{ fontSize: 16 }}>
                Disk space may run short
              </div>
              Your iPhone{diskWarning.deviceName ? ` (${diskWarning.deviceName})` : ''} has{' '}
              <b>{formatGigabytes(diskWarning.requiredBytes)}</b> stored on it, and this computer has{' '}
              <b>{formatGigabytes(diskWarning.availableBytes)}</b> free at{' '}
              <span className="qm-mono">"{diskWarning.backupDir}"</span>. A backup is usually much smaller than that —
              apps, system files and cached media aren't included — so you can go ahead and start. If the disk does
              fill up, the backup stops and tells you. To be safe, free up space or pick a different folder in Settings.
            </div>
          </div>
        )}
        <div style={{ background: 'var(--paper)', borderRadius: 20, padding: narrow ? 16 : 22, boxShadow: 'var(--shadow-soft)', width: '100%', maxWidth: 720, boxSizing: 'border-box' }}>
          <div className="qm-mono" style={{ fontSize: 10, letterSpacing: 1.2, color: 'var(--muted)' }}>
            DEVICE DETAILS
          </div>
          <dl style={{ display: 'grid', gridTemplateColumns: narrow ? '1fr' : '1fr 1fr', columnGap: 28, margin: '8px 0 0' }}>
            {details.map(([term, value]) => (
              <div key={term} style={{ display: 'flex', justifyContent: 'space-between', gap: 12, padding: '8px 0', borderBottom: '1px dashed var(--line)' }}>
                <dt style={{ fontSize: 12, color: 'var(--muted)' }}>{term}</dt>
                <dd className="qm-mono" style={{ fontSize: 12, fontWeight: 600, margin: 0, maxWidth: 220, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                  {value}
                </dd>
              </div>
            ))}
          </dl>
          <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>{primary}</div>
          {errorText && !diskWarning && (
            <div role="alert" style={{ background: 'var(--mauve-soft)', borderRadius: 10, fontSize: 12, color: 'var(--mauve)', padding: '8px 12px', marginTop: 12 }}>
              <Icon name="info" size={12} /> {'\u00a0'}
              {errorText}
            </div>
          )}
          {stale && !errorText && (
            <div style={{ background: 'var(--gold-soft)', borderRadius: 10, fontSize: 12, color: 'var(--gold-ink)', padding: '8px 12px', marginTop: 12 }}>
              <Icon name="info" size={12} /> {'\u00a0'}
              {`Pairing record looks stale${pairReason ? ` (${pairReason})` : ''}. Re-pair to continue safely.`}
            </div>
          )}
        </div>
      </div>
      <EncryptionPasswordModal
        open={passwordOpen}
        udid={device.udid}
        onClose={() => setPasswordOpen(false)}
        onSuccess={() => {
          setPasswordOpen(false);
          void connect();
        }}
      />
    </div>
  );
}

const linkButton = {
  background: 'none',
  border: 'none',
  padding: 0,
  color: 'var(--ink)',
  textDecoration: 'underline',
  cursor: 'pointer',
  fontSize: 12.5,
} as const;

function banner(background: string, border: string) {
  return {
    display: 'flex',
    alignItems: 'center',
    gap: 12,
    background,
    border: `1px solid ${border}`,
    borderRadius: 14,
    padding: '12px 14px',
    width: '100%',
    maxWidth: 720,
    boxSizing: 'border-box' as const,
  };
}

function Disc({ size, color, icon }: { size: number; color: string; icon: 'info' | 'lock' }) {
  return (
    <span style={{ width: size, height: size, flex: 'none', borderRadius: '50%', background: color, color: '#fff', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
      <Icon name={icon} size={Math.round(size / 2)} />
    </span>
  );
}

function PhoneDrawing({ name, narrow }: { name: string; narrow: boolean }) {
  const width = narrow ? 150 : 190;
  const height = narrow ? 300 : 380;
  return (
    <div className="qm-fade-up" style={{ position: 'relative', display: 'flex', alignItems: 'center', padding: 12 }}>
      <div style={{ position: 'absolute', inset: -30, background: 'radial-gradient(circle, rgba(214,169,93,0.25), transparent 65%)' }} />
      <div style={{ position: 'relative', width, height, borderRadius: 42, background: '#2C2E3F', padding: 10, boxSizing: 'border-box', boxShadow: '0 30px 60px rgba(44,46,63,0.35)' }}>
        <div style={{ position: 'relative', width: '100%', height: '100%', borderRadius: 32, background: 'linear-gradient(160deg, #F2D9A8, #EDD9DD, #D5E4DE)', overflow: 'hidden' }}>
          <div style={{ position: 'absolute', top: 0, left: '50%', transform: 'translateX(-50%)', width: 78, height: 22, background: '#000', borderBottomLeftRadius: 12, borderBottomRightRadius: 12 }} />
          <div className="qm-mono" style={{ display: 'flex', justifyContent: 'space-between', fontSize: 10, fontWeight: 700, padding: '6px 16px', color: '#2C2E3F' }}>
            <span>9:41</span>
            <span>● ● ●</span>
          </div>
          <div
            className="qm-mono"
            style={{ position: 'absolute', top: '50%', left: '50%', transform: 'translate(-50%, -50%)', width: 72, height: 72, borderRadius: 18, background: 'rgba(255,255,255,0.45)', backdropFilter: 'blur(8px)', display: 'flex', alignItems: 'center', justifyContent: 'center', fontSize: 20, fontWeight: 700, color: '#2C2E3F' }}
          >
            {initials(name)}
          </div>
          <div style={{ position: 'absolute', bottom: 10, left: '50%', transform: 'translateX(-50%)', width: 100, height: 5, borderRadius: 3, background: 'rgba(44,46,63,0.6)' }} />
        </div>
      </div>
      {!narrow && (
        <div style={{ display: 'flex', alignItems: 'center' }}>
          <div style={{ width: 50, height: 2, background: 'var(--sage)' }} />
          <div style={{ width: 14, height: 14, borderRadius: '50%', background: 'var(--sage)', boxShadow: '0 0 0 6px rgba(125,155,140,0.18)' }} />
        </div>
      )}
    </div>
  );
}
