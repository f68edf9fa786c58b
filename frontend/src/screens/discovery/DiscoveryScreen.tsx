// Where a signed-in user starts: checks that the computer can reach iPhones, watches for a phone
// and moves on once one is usable, or opens a backup that is already on the computer.

import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { dialog, invokeCommand, isDesktopWindow } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { detectPlatform } from '../../core/platform';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { restartDevicePolling, useDevicePolling } from '../../state/backup/useDevicePolling';
import type { DeviceStatus, EnvCheck } from '../../state/backup/types';
import { Icon } from '../../ui/Icon';
import { Loader } from '../../ui/Loader';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { DriverRequiredGuard } from './DriverRequiredGuard';
import { useMacMessages } from './MacMessagesShortcut';

const PAGE = { page: 'Discovery' } as const;
export const ORBIT_ICONS = [
  { emoji: '📱', delay: 0 },
  { emoji: '📟', delay: -5 },
  { emoji: '💬', delay: -10 },
  { emoji: '✉️', delay: -15 },
];
export const NOT_A_BACKUP_TEXT =
  "That folder doesn't look like an iOS backup. Pick the folder that holds your previous backup — it should contain a ‘Manifest.db’ file at its root.";

// Page-wide: one automatic opening per page load. The answer belongs to whichever discovery screen
// is shown when it arrives, so a remount while it is asked (a new route element, a new key) keeps it.
let autoOpenAttempted = false;
let autoOpenSettled = false;
let autoOpenAnswer: Promise<string | null> | null = null;
let autoOpenAskedWith: string | null = null;
let shownDiscoveries = 0;
export function resetAutoOpenForTests(): void {
  autoOpenAttempted = false;
  autoOpenSettled = false;
  autoOpenAnswer = null;
  autoOpenAskedWith = null;
  shownDiscoveries = 0;
}

const newestBackup = () =>
  invokeCommand('list_existing_backups').then(
    (list) => (Array.isArray(list) && list.length > 0 ? list[0].backupPath : null),
    () => null,
  );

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

export function DiscoveryScreen() {
  const navigate = useNavigate();
  const location = useLocation();
  const toast = useToast();
  const backup = useBackup();
  const { status } = useDevicePolling();
  const platform = detectPlatform();
  const freshBackup = !!(location.state as { freshBackup?: boolean } | null)?.freshBackup;
  const [env, setEnv] = useState<EnvCheck | null>(null);
  const [envError, setEnvError] = useState<string | null>(null);
  const [rescanning, setRescanning] = useState(false);
  const [openingExisting, setOpeningExisting] = useState(false);
  const busy = useRef({ rescan: false, open: false });
  const shown = useRef(true);
  const openMac = useMacMessages();

  useEffect(() => {
    shown.current = true;
    if (!isDesktopWindow()) return;
    invokeCommand('check_env').then(
      (result) => shown.current && setEnv(result),
      (e: unknown) => shown.current && setEnvError(isAppError(e) ? e.message : String(e)),
    );
    invokeCommand('count_pending_failed_attachments').then(
      (n) => {
        if (!shown.current || !(n > 0)) return;
        toast.show(`Picking up ${n} ${n === 1 ? 'attachment' : 'attachments'} from a previous run on next sync…`, {
          tone: 'info',
          durationMs: 5000,
        });
      },
      (e: unknown) => logger.warn('count_pending_failed_attachments failed', { target: 'frontend::sync', ...PAGE, error: e }),
    );
    return () => {
      shown.current = false;
    };
  }, []);

  const currentPath = backup.complete?.backupPath ?? null;
  const latestPath = useRef(currentPath);
  latestPath.current = currentPath;
  useEffect(() => {
    shownDiscoveries += 1;
    return () => {
      shownDiscoveries -= 1;
    };
  }, []);
  useEffect(() => {
    if (!autoOpenAttempted) {
      if (!isDesktopWindow() || freshBackup || currentPath === MAC_MESSAGES_PATH) return;
      autoOpenAttempted = true;
      autoOpenAskedWith = currentPath;
      autoOpenAnswer = newestBackup();
    }
    if (autoOpenSettled || autoOpenAnswer === null) return;
    let live = true;
    autoOpenAnswer.then((path) => {
      if (autoOpenSettled || (!live && shownDiscoveries > 0)) return;
      autoOpenSettled = true;
      // Dropped when no discovery screen is shown any more or the current backup changed meanwhile.
      if (!live || latestPath.current !== autoOpenAskedWith || path === null) return;
      backup.useExistingBackup(path);
      navigate('/selective-chats', { replace: true });
    });
    return () => {
      live = false;
    };
  }, [currentPath, freshBackup, backup, navigate]);

  const state = status?.state;
  useEffect(() => {
    if (state === 'ready' || state === 'needs_pairing' || state === 'locked') navigate('/device');
  }, [state, navigate]);

  const useExisting = async () => {
    if (!isDesktopWindow() || busy.current.open) return;
    busy.current.open = true;
    setOpeningExisting(true);
    try {
      const newest = await newestBackup();
      if (newest !== null) {
        backup.useExistingBackup(newest);
        navigate('/selective-chats');
        return;
      }
      const picked = await dialog.open({ directory: true, title: 'Choose an existing iOS backup folder' });
      if (!picked) return;
      try {
        await invokeCommand('validate_existing_backup', { backupPath: picked });
      } catch (e) {
        logger.warn('validate_existing_backup rejected picked folder', {
          target: 'frontend::backup',
          ...PAGE,
          backupPath: picked,
          detail: isAppError(e) ? e.message : String(e),
        });
        toast.show(NOT_A_BACKUP_TEXT, { tone: 'error', durationMs: 7000 });
        return;
      }
      backup.useExistingBackup(picked);
      navigate('/selective-chats');
    } catch (e) {
      logger.warn('use existing backup picker failed', { target: 'frontend::backup', ...PAGE, error: e });
    } finally {
      busy.current.open = false;
      if (shown.current) setOpeningExisting(false);
    }
  };

  const rescan = async () => {
    if (!isDesktopWindow() || busy.current.rescan) return;
    busy.current.rescan = true;
    setRescanning(true);
    try {
      await restartDevicePolling(PAGE);
    } catch {
      // Not shown: the watch keeps reporting what it sees.
    } finally {
      busy.current.rescan = false;
      if (shown.current) setRescanning(false);
    }
  };

  const layout = (title: string, body: ReactNode) => (
    <div style={{ position: 'relative', height: '100%', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
      <PageHeader title={title} />
      <div style={{ flex: 1, minHeight: 0, position: 'relative' }}>{body}</div>
    </div>
  );

  if (isDesktopWindow() && env === null && envError === null) {
    return layout(
      'Looking for devices',
      <div style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
        <Loader size={40} messages={['CHECKING YOUR SETUP…', 'LOOKING FOR YOUR DEVICE DRIVERS…', 'ALMOST THERE…']} />
      </div>,
    );
  }
  if (platform === 'windows' && env && (!env.appleDriverInstalled || !env.usbmuxdReachable)) {
    return layout('Set up Apple Devices', <DriverRequiredGuard env={env} onRecheck={setEnv} />);
  }

  const notice = discoveryNotice(platform, env, envError, status, freshBackup);
  const device = status?.device ?? null;
  const caption =
    state === 'detecting'
      ? 'CONNECTING TO YOUR IPHONE…'
      : device
        ? `${device.name || 'iPhone'} · iOS ${device.ios}`
        : 'WAITING FOR USB CONNECTION';
  const noticeStyle: CSSProperties =
    notice?.tone === 'error'
      ? { background: 'var(--mauve-soft)', border: '1px solid var(--mauve)' }
      : notice?.tone === 'warn'
        ? { background: 'var(--gold-soft)', border: '1px solid var(--gold)' }
        : { background: 'var(--cream)', border: '1px dashed var(--line-strong)' };
  const iconColor = notice?.tone === 'warn' ? 'var(--gold)' : 'var(--mauve)';

  return layout(
    'Looking for devices',
    <>
      <div className="qm-blob" style={{ width: 500, height: 500, background: '#F2D9A8', top: -180, left: '15%', opacity: 0.7 }} />
      <div className="qm-blob" style={{ width: 400, height: 400, background: '#EDD9DD', bottom: -100, right: -80, opacity: 0.5 }} />
      <div className="qm-blob" style={{ width: 340, height: 340, background: '#D5E4DE', top: '30%', left: -60, opacity: 0.45 }} />
      <div
        className="qm-scroll qm-center-safe"
        style={{ position: 'relative', height: '100%', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 'clamp(16px, 3vh, 28px)', padding: 'clamp(16px, 3vh, 32px) clamp(16px, 4vw, 32px)', textAlign: 'center', boxSizing: 'border-box' }}
      >
        <Radar />
        <h1 className="qm-serif" style={{ fontSize: 'clamp(22px, 3vw, 34px)', fontWeight: 500, margin: 0 }}>
          {device ? (
            'Device detected ✨'
          ) : (
            <>
              Scanning for{' '}
              <i style={{ background: 'linear-gradient(90deg, #D6A95D, #7B606B)', WebkitBackgroundClip: 'text', backgroundClip: 'text', color: 'transparent' }}>
                devices…
              </i>
            </>
          )}
        </h1>
        <div className="qm-mono" style={{ fontSize: 11, color: 'var(--muted)' }}>
          {caption}
        </div>
        <div role="note" style={{ ...noticeStyle, maxWidth: 480, borderRadius: 14, padding: '10px 14px', display: 'flex', gap: 8, alignItems: 'flex-start', fontSize: 11.5, color: 'var(--muted)', textAlign: 'left' }}>
          <Icon name="info" size={14} color={iconColor} />
          <span>
            {notice ? (
              <>
                <b style={{ color: 'var(--ink)' }}>{notice.title}.</b> {notice.text}
              </>
            ) : (
              <>
                <b>Trouble connecting?</b>{' '}
                {platform === 'linux'
                  ? "Make sure the usbmuxd service is running and your iPhone is unlocked, and that you've tapped"
                  : "Make sure iTunes or Finder sees your iPhone, and that you've tapped"}{' '}
                <b>Trust This Computer</b>.
              </>
            )}
          </span>
        </div>
        <div style={{ display: 'flex', flexWrap: 'wrap', justifyContent: 'center', gap: 10 }}>
          <button type="button" className="qm-btn qm-btn-ghost" disabled={rescanning} onClick={rescan}>
            <Icon name="refresh" size={14} /> {rescanning ? 'Rescanning…' : 'Rescan'}
          </button>
          <button
            type="button"
            className="qm-btn qm-btn-ghost"
            data-tour="discovery-existing-backup"
            title="Sync from a backup folder that's already on disk"
            disabled={openingExisting}
            onClick={useExisting}
          >
            <Icon name="fileText" size={14} /> {openingExisting ? 'Opening…' : 'Use existing backup'}
          </button>
          {platform === 'macos' && <MacPill onOpen={openMac} />}
        </div>
      </div>
    </>,
  );
}

function Radar() {
  return (
    <div data-tour="discovery-radar" style={{ position: 'relative', width: 'clamp(220px, 36vw, 380px)', aspectRatio: '1', flex: 'none' }}>
      {[0, 0.7, 1.4, 2.1].map((delay) => (
        <div
          key={delay}
          style={{ position: 'absolute', top: '50%', left: '50%', width: 120, height: 120, margin: -60, borderRadius: '50%', border: '2px solid var(--gold)', animation: `qm-pulse 2.8s ease-out ${delay}s infinite` }}
        />
      ))}
      {ORBIT_ICONS.map(({ emoji, delay }) => (
        <div
          key={emoji}
          style={{
            position: 'absolute',
            top: '50%',
            left: '50%',
            width: 0,
            height: 0,
            transform: `rotate(${(-delay / 20) * 360}deg)`,
            animation: `qm-orbit 20s linear ${delay}s infinite`,
          }}
        >
          <div style={{ position: 'absolute', left: 130 - 23, top: -23, width: 46, height: 46, borderRadius: 14, background: '#fff', display: 'flex', alignItems: 'center', justifyContent: 'center', fontSize: 22, boxShadow: 'var(--shadow-soft)' }}>
            {emoji}
          </div>
        </div>
      ))}
      <div
        style={{
          position: 'absolute',
          top: '50%',
          left: '50%',
          width: 'clamp(96px, 13vw, 130px)',
          aspectRatio: '1',
          transform: 'translate(-50%, -50%)',
          borderRadius: '50%',
          background: 'linear-gradient(135deg, #F2D9A8, #D6A95D 45%, #7B606B)',
          backgroundSize: '200% 200%',
          animation: 'qm-gradient-move 4s ease infinite',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          color: '#fff',
        }}
      >
        <Icon name="usb" size={48} />
      </div>
    </div>
  );
}

function MacPill({ onOpen }: { onOpen: () => void }) {
  const [hover, setHover] = useState(false);
  const [clicked, setClicked] = useState(false);
  const open = hover || clicked;
  return (
    <div style={{ position: 'relative', display: 'inline-flex', alignItems: 'center', border: '1px solid var(--line)', borderRadius: 999, background: 'var(--paper)' }}>
      <button type="button" className="qm-btn qm-btn-ghost" style={{ border: 'none' }} onClick={onOpen}>
        <Icon name="imessage" size={14} /> Sync only iMessages from Mac
      </button>
      <span style={{ width: 1, height: 16, background: 'var(--line)' }} />
      <button
        type="button"
        aria-label="What does Sync only iMessages from Mac do?"
        aria-expanded={open}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onClick={() => setClicked((c) => !c)}
        onBlur={() => setClicked(false)}
        onKeyDown={(e) => e.key === 'Escape' && setClicked(false)}
        style={{ background: 'none', border: 'none', padding: '0 10px', cursor: 'pointer', color: 'var(--muted)' }}
      >
        <Icon name="info" size={14} />
      </button>
      {open && (
        <div className="qm-card" role="tooltip" style={{ position: 'absolute', right: 0, top: '100%', marginTop: 8, width: 'min(320px, calc(100vw - 32px))', fontSize: 12.5, textAlign: 'left', zIndex: 20, padding: 14 }}>
          <b>Sync your iMessages without your iPhone</b>
          <p style={{ margin: '6px 0' }}>Quillmere reads the chats in the Messages app on this Mac. No cable or backup needed.</p>
          <ol style={{ margin: '6px 0', paddingLeft: 18 }}>
            <li>Open Messages on this Mac and check your chats are there.</li>
            <li>
              Click <b>Sync only iMessages from Mac</b>.
            </li>
            <li>
              If asked, allow <b>Full Disk Access</b> for Quillmere in System Settings.
            </li>
            <li>
              Pick your chats and click <b>Sync</b>.
            </li>
          </ol>
          <p style={{ margin: 0 }}>Only iMessages. WhatsApp and photos from your library still need your iPhone.</p>
        </div>
      )}
    </div>
  );
}
