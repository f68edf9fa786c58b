// One store per window for installing and starting Apple's device software, so an install keeps
// running (and keeps its progress) while the user moves between screens.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invokeCommand, isDesktopWindow, listen } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import type { EnvCheck, InstallProgress } from '../../core/wire/backup';
import { useToast } from '../../ui/ToastService';

export const SERVICE_START_DEADLINE_MS = 90000;
export const SERVICE_POLL_INTERVAL_MS = 2000;
export const GUARD_RECHECK_INTERVAL_MS = 3000;
export const APPLE_DEVICES_STORE_LINK = 'ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K';
export const APPLE_LICENCE_TERMS_URL: string = import.meta.env.QM_APPLE_TERMS_URL;
export const ITUNES_DOWNLOAD_URL: string = import.meta.env.QM_ITUNES_URL;

export type AppleSetupState = 'idle' | 'installing' | 'starting' | 'failed';

export interface AppleSetupValue {
  setup: AppleSetupState;
  progress: InstallProgress | null;
  busy: boolean;
  termsAccepted: boolean;
  setTermsAccepted: (accepted: boolean) => void;
  install: () => Promise<void>;
  start: () => Promise<void>;
  lastEnv: EnvCheck | null;
}

const LOG = { target: 'frontend::device', component: 'AppleSetupContext' } as const;
const AppleSetupContext = createContext<AppleSetupValue | null>(null);

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function AppleSetupProvider({ children }: { children: ReactNode }) {
  const toast = useToast();
  const [setup, setSetup] = useState<AppleSetupState>('idle');
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [termsAccepted, setTermsAccepted] = useState(false);
  const [lastEnv, setLastEnv] = useState<EnvCheck | null>(null);
  // Outside the rendered state, so a second click in the same frame already sees it.
  const inFlight = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    if (!isDesktopWindow()) return;
    let gone = false;
    let detach: (() => void) | null = null;
    listen('apple-devices-install-progress', (payload) => {
      if (!gone) setProgress(payload);
    }).then(
      (d) => (gone ? d() : (detach = d)),
      () => {},
    );
    return () => {
      gone = true;
      mounted.current = false;
      detach?.();
    };
  }, []);

  const startAndWait = useCallback(async () => {
    setSetup('starting');
    try {
      await invokeCommand('start_apple_devices');
    } catch (e) {
      logger.warn('AppleSetup: start_apple_devices failed', { ...LOG, error: e });
      setSetup('idle');
      toast.show(isAppError(e) ? e.message : 'Could not start Apple’s iPhone service. Restart your PC and try again.', {
        tone: 'error',
        durationMs: 8000,
      });
      return;
    }
    const deadline = Date.now() + SERVICE_START_DEADLINE_MS;
    while (mounted.current && Date.now() < deadline) {
      try {
        const env = await invokeCommand('check_env');
        if (!mounted.current) return;
        setLastEnv(env);
        if (env.usbmuxdReachable) {
          setSetup('idle');
          return;
        }
      } catch (e) {
        logger.warn('AppleSetup: check_env failed', { ...LOG, error: e });
      }
      await wait(SERVICE_POLL_INTERVAL_MS);
    }
    if (!mounted.current) return;
    logger.warn('AppleSetup: iPhone service not reachable after start', { ...LOG, waitedMs: SERVICE_START_DEADLINE_MS });
    setSetup('idle');
    toast.show('Apple’s iPhone service is taking longer than expected. Try again, or restart your PC.', {
      tone: 'error',
      durationMs: 8000,
    });
  }, [toast]);

  const start = useCallback(async () => {
    if (!isDesktopWindow() || inFlight.current) return;
    inFlight.current = true;
    try {
      await startAndWait();
    } finally {
      inFlight.current = false;
    }
  }, [startAndWait]);

  const install = useCallback(async () => {
    if (!isDesktopWindow() || inFlight.current || !termsAccepted) return;
    inFlight.current = true;
    try {
      logger.info('AppleSetup: user agreed to Apple licence terms', { ...LOG, termsUrl: APPLE_LICENCE_TERMS_URL });
      setProgress(null);
      setSetup('installing');
      try {
        await invokeCommand('install_apple_devices');
      } catch (e) {
        logger.warn('AppleSetup: install_apple_devices failed', { ...LOG, error: e });
        setSetup('failed');
        const reason = isAppError(e) ? e.message : 'Automatic install failed.';
        toast.show(`${reason} Install it from the Microsoft Store instead.`, { tone: 'error', durationMs: 8000 });
        return;
      }
      await startAndWait();
    } finally {
      inFlight.current = false;
    }
  }, [termsAccepted, startAndWait, toast]);

  const value = useMemo<AppleSetupValue>(
    () => ({
      setup,
      progress,
      busy: setup === 'installing' || setup === 'starting',
      termsAccepted,
      setTermsAccepted,
      install,
      start,
      lastEnv,
    }),
    [setup, progress, termsAccepted, install, start, lastEnv],
  );
  return <AppleSetupContext.Provider value={value}>{children}</AppleSetupContext.Provider>;
}

export function useAppleSetup(): AppleSetupValue {
  const value = useContext(AppleSetupContext);
  if (value === null) throw new Error('useAppleSetup must be used inside AppleSetupProvider');
  return value;
}
