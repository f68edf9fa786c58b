// The Windows setup guard's state: re-checks the computer every few seconds and opens the store,
// the licence terms or the iTunes page on request.

import { useEffect, useEffectEvent } from 'react';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import type { EnvCheck } from '../../core/wire/backup';
import {
  APPLE_DEVICES_STORE_LINK,
  APPLE_LICENCE_TERMS_URL,
  GUARD_RECHECK_INTERVAL_MS,
  ITUNES_DOWNLOAD_URL,
  useAppleSetup,
} from '../../state/apple/AppleSetupContext';
import type { IconName } from '../../ui/Icon';
import { useToast } from '../../ui/ToastService';

const LOG = { target: 'frontend::device', component: 'DriverRequiredGuard' } as const;

export const withoutScheme = (url: string) => url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
export const domainOf = (url: string) => withoutScheme(url).split('/')[0];

interface MainAction {
  label: string;
  icon: IconName;
  run: 'store' | 'install' | 'start';
  enabled: boolean;
}

export function guardAction(missing: boolean, setup: string, busy: boolean, termsAccepted: boolean): MainAction {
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

export function useDriverGuard(env: EnvCheck, onRecheck: (env: EnvCheck) => void) {
  const apple = useAppleSetup();
  const toast = useToast();
  const recheck = useEffectEvent((next: EnvCheck) => onRecheck(next));
  const missing = !env.appleDriverInstalled;

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let gone = false;
    const check = () => {
      invokeCommand('check_env').then(
        (result) => {
          if (!gone) recheck(result);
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
    if (apple.lastEnv) recheck(apple.lastEnv);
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
  return { apple, missing, action, storeFallback, runMain, openStore, openTerms, openItunes };
}
