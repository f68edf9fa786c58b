// Shown by discovery on Windows while Apple's device software is missing or its service is down;
// re-checks every 3 s and gives way on its own once both flags are true.

import { useEffect, useRef } from 'react';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import {
  APPLE_DEVICES_STORE_LINK,
  APPLE_LICENCE_TERMS_URL,
  GUARD_RECHECK_INTERVAL_MS,
  ITUNES_DOWNLOAD_URL,
  useAppleSetup,
} from '../../state/apple/AppleSetupContext';
import type { EnvCheck } from '../../state/backup/types';
import { Icon, type IconName } from '../../ui/Icon';
import { useToast } from '../../ui/ToastService';
import { AppleInstallProgressBar } from './AppleInstallProgressBar';

const LOG = { target: 'frontend::device', component: 'DriverRequiredGuard' } as const;

const withoutScheme = (url: string) => url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
const domainOf = (url: string) => withoutScheme(url).split('/')[0];

interface MainAction {
  label: string;
  icon: IconName;
  run: 'store' | 'install' | 'start';
  enabled: boolean;
}

export function guardAction(
  missing: boolean,
  setup: string,
  busy: boolean,
  termsAccepted: boolean,
): MainAction {
  if (missing) {
    if (setup === 'failed') return { label: 'Open Microsoft Store', icon: 'download', run: 'store', enabled: !busy };
    if (setup === 'installing') return { label: 'Installing Apple Devices…', icon: 'download', run: 'install', enabled: false };
    if (setup === 'starting') return { label: 'Starting iPhone service…', icon: 'download', run: 'install', enabled: false };
    return { label: 'Install Apple Devices', icon: 'download', run: 'install', enabled: !busy && termsAccepted };
  }
  if (setup === 'starting') return { label: 'Starting iPhone service…', icon: 'zap', run: 'start', enabled: false };
  if (setup === 'installing') return { label: 'Installing Apple Devices…', icon: 'zap', run: 'start', enabled: false };
  return { label: 'Start iPhone service', icon: 'zap', run: 'start', enabled: !busy };
}

const textButton = {
  background: 'none',
  border: 'none',
  padding: 0,
  color: 'var(--muted)',
  textDecoration: 'underline',
  cursor: 'pointer',
  fontSize: 12,
} as const;

export function DriverRequiredGuard({ env, onRecheck }: { env: EnvCheck; onRecheck: (env: EnvCheck) => void }) {
  const apple = useAppleSetup();
  const toast = useToast();
  const recheck = useRef(onRecheck);
  recheck.current = onRecheck;
  const missing = !env.appleDriverInstalled;

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let gone = false;
    const check = () => {
      invokeCommand('check_env').then(
        (result) => {
          if (!gone) recheck.current(result);
        },
        (e: unknown) => logger.warn('DriverRequiredGuard: check_env failed', { ...LOG, error: e }),
      );
    };
    check();
    const timer = setInterval(check, GUARD_RECHECK_INTERVAL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    if (apple.lastEnv) recheck.current(apple.lastEnv);
  }, [apple.lastEnv]);

  useEffect(() => {
    logger.info('DriverRequiredGuard: Apple software check', {
      ...LOG,
      appleDriverInstalled: env.appleDriverInstalled,
      usbmuxdReachable: env.usbmuxdReachable,
    });
  }, [env.appleDriverInstalled, env.usbmuxdReachable]);

  const open = (url: string, logMessage: string, toastText: string) => {
    invokeCommand('open_external_url', { url }).catch((e: unknown) => {
      logger.warn(logMessage, { ...LOG, url, error: e });
      toast.show(toastText, { tone: 'error', durationMs: 6000 });
    });
  };
  const openStore = () =>
    open(
      APPLE_DEVICES_STORE_LINK,
      'DriverRequiredGuard: open_external_url ms_store failed',
      'Could not open the Microsoft Store. Search for "Apple Devices" manually.',
    );
  const openTerms = () =>
    open(
      APPLE_LICENCE_TERMS_URL,
      'DriverRequiredGuard: open_external_url apple terms failed',
      `Could not open the browser. Visit ${withoutScheme(APPLE_LICENCE_TERMS_URL)} manually.`,
    );
  const openItunes = () =>
    open(
      ITUNES_DOWNLOAD_URL,
      'DriverRequiredGuard: open_external_url itunes failed',
      `Could not open the browser. Visit ${withoutScheme(ITUNES_DOWNLOAD_URL)} manually.`,
    );

  const action = guardAction(missing, apple.setup, apple.busy, apple.termsAccepted);
  const storeFallback = missing && apple.setup === 'failed';
  const runMain = () => {
    if (action.run === 'store') openStore();
    else if (action.run === 'install') void apple.install();
    else void apple.start();
  };
  const fade = (ms: number) => ({ animationDelay: `${ms}ms` });

  return (
    <div
      className="qm-center-safe qm-scroll"
      style={{
        position: 'relative',
        height: '100%',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        padding: 'clamp(20px, 4vh, 36px) clamp(16px, 4vw, 32px)',
        gap: 'clamp(14px, 2.4vh, 22px)',
        textAlign: 'center',
        overflowX: 'hidden',
      }}
    >
      <div className="qm-blob" style={{ width: 480, height: 480, background: '#F2D9A8', top: -180, left: '12%', opacity: 0.55 }} />
      <div className="qm-blob" style={{ width: 360, height: 360, background: '#EDD9DD', bottom: -120, right: -40, opacity: 0.4 }} />
      <div
        className="qm-fade-up"
        style={{
          ...fade(0),
          width: 72,
          height: 72,
          borderRadius: 16,
          background: 'linear-gradient(135deg, #F2D9A8, #D6A95D 60%, #7B606B)',
          color: '#fff',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          position: 'relative',
        }}
      >
        <Icon name="apple" size={36} />
      </div>
      <div className="qm-fade-up" style={{ ...fade(60), position: 'relative' }}>
        <h1 className="qm-serif" style={{ fontSize: 'clamp(22px, 3vw, 32px)', fontWeight: 500, color: 'var(--ink)', margin: 0 }}>
          {missing ? 'Install Apple Devices to continue' : 'Apple’s iPhone service isn’t running'}
        </h1>
        <p style={{ fontSize: 13.5, color: 'var(--muted)', maxWidth: 480, margin: '10px auto 0', lineHeight: 1.55 }}>
          {missing ? (
            <>
              Windows needs Apple’s USB driver to talk to your iPhone. It comes with Apple’s free <b>Apple Devices</b> app,
              and we can install it for you from the Microsoft Store — it takes a few minutes. We’ll pick up where we left
              off as soon as it’s ready.
            </>
          ) : (
            <>
              <b>Apple Devices</b> is installed, but its background service that talks to your iPhone isn’t running. Start
              it with one click — we’ll detect it on our own. If that doesn’t help, restart your PC.
            </>
          )}
        </p>
      </div>
      <div
        className="qm-fade-up"
        style={{ ...fade(120), display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12, position: 'relative' }}
      >
        {missing && apple.setup !== 'failed' && (
          <label style={{ fontSize: 12, color: 'var(--muted)', maxWidth: 420, display: 'flex', gap: 8, textAlign: 'left' }}>
            <input
              type="checkbox"
              checked={apple.termsAccepted}
              disabled={apple.busy}
              onChange={(e) => apple.setTermsAccepted(e.target.checked)}
              style={{ accentColor: 'var(--gold)' }}
            />
            <span>
              I agree to Apple’s licence terms for Apple Devices, which Quillmere will install for me from the Microsoft
              Store.{' '}
              <button
                type="button"
                style={textButton}
                onClick={(e) => {
                  e.preventDefault();
                  openTerms();
                }}
              >
                View terms
              </button>
            </span>
          </label>
        )}
        <button
          type="button"
          className="qm-btn qm-btn-gold"
          style={{ fontSize: 14, fontWeight: 600 }}
          disabled={!action.enabled}
          onClick={runMain}
        >
          <Icon name={action.icon} size={16} /> {action.label}
        </button>
        {apple.setup === 'starting' && (
          <p style={{ fontSize: 12, color: 'var(--muted)', margin: 0 }}>
            This can take up to a minute — we’ll continue automatically.
          </p>
        )}
        {apple.setup === 'installing' &&
          (apple.progress ? (
            <AppleInstallProgressBar progress={apple.progress} />
          ) : (
            <p style={{ fontSize: 12, color: 'var(--muted)', margin: 0 }}>
              Downloading from the Microsoft Store — this can take a few minutes.
            </p>
          ))}
        {!storeFallback && (
          <button type="button" style={textButton} disabled={apple.busy} onClick={openStore}>
            or open the Microsoft Store page
          </button>
        )}
        <button type="button" style={textButton} onClick={openItunes}>
          or download iTunes from {domainOf(ITUNES_DOWNLOAD_URL)}
        </button>
      </div>
      {storeFallback && (
        <div
          className="qm-fade-up"
          style={{ ...fade(180), display: 'flex', alignItems: 'center', gap: 8, fontSize: 12, color: 'var(--muted)', position: 'relative' }}
        >
          <span
            style={{
              width: 8,
              height: 8,
              borderRadius: '50%',
              background: 'var(--gold)',
              opacity: 0.7,
              animation: 'qm-pulse 2.4s ease-out infinite',
            }}
          />
          Once Apple Devices is installed, we’ll continue automatically.
        </div>
      )}
      {missing && env.usbmuxdReachable && (
        <p className="qm-fade-up" style={{ ...fade(240), fontSize: 11.5, color: 'var(--muted)', maxWidth: 520, margin: 0, position: 'relative' }}>
          Another app on this PC is running Apple’s iPhone service right now. Install Apple Devices so Quillmere keeps
          working when that app is closed.
        </p>
      )}
    </div>
  );
}
