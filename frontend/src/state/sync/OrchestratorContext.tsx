// The page-wide run store: starts a sync (one `sync_all_sources` per date window), follows the core's
// stages, holds the combined results, and resumes a run after the network was lost.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invokeCommand } from '../../core/bridge';
import type { RunningSync } from '../../core/commandMap';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { mergeRunResults, sumRunResults } from './results';
import { MAC_MESSAGES_PATH } from '../backup/BackupContext';
import { attachListeners, awaitOwnRun, followRun } from './attachListeners';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from './ProgressStores';
import { readSavedMember, savedText, savedTextOrNull, writeSavedMember } from './savedState';
import {
  SOURCE_KEYS,
  type NetworkLost,
  type OrchestratorProgressEvent,
  type OrchestratorStage,
  type SourceKey,
  type SourceResult,
  type SourceResults,
  type SyncMode,
  type SyncSelection,
} from '../../core/wire/sync';
import { isCancelledText, type SyncWindow } from './types';

const LOG = { target: 'frontend::sync', component: 'OrchestratorContext' } as const;

export const RUN_REJECTED_TEXT = 'Could not run sync.';

export interface RunState {
  stage: OrchestratorStage | null;
  currentSource: SourceKey | null;
  message: string;
  summary: SourceResults | null;
  error: string | null;
  networkLost: NetworkLost | null;
  carriedSources: SourceKey[];
}

export interface OrchestratorValue extends RunState {
  // Whether a `runSync` of this page is waiting for the core's answer. A run restored after a reload
  // has none, so its results never arrive here.
  runInFlight: boolean;
  // The run the core had in flight when the page loaded (a reload), once the core said so.
  restoredRun: RunningSync | null;
  runSync: (backupPath: string, selection: SyncSelection, mode: SyncMode, windows?: SyncWindow[] | null) => Promise<void>;
  retryAfterNetworkLost: () => Promise<void>;
}

interface RunInputs {
  backupPath: string;
  selection: SyncSelection;
  mode: SyncMode;
  windows: SyncWindow[] | null | undefined;
}

interface Carry {
  summary: SourceResults;
  carried: SourceKey[];
}

const STAGES = new Set<string>(['starting', 'source_starting', 'source_complete', 'source_failed', 'all_complete']);
const SOURCES = new Set<string>(SOURCE_KEYS);

function restoreRun(): RunState {
  const saved = readSavedMember('orch');
  const stage = savedTextOrNull(saved.stage);
  const source = savedTextOrNull(saved.currentSource);
  return {
    stage: stage !== null && STAGES.has(stage) ? (stage as OrchestratorStage) : null,
    currentSource: source !== null && SOURCES.has(source) ? (source as SourceKey) : null,
    message: savedText(saved.message, ''),
    summary: null,
    error: null,
    networkLost: null,
    carriedSources: [],
  };
}

const finished = (result: SourceResult | undefined) =>
  result !== undefined && result.attempted && result.success && (result.error === null || result.error === undefined);

function rejectionText(error: unknown): string {
  if (isAppError(error) || error instanceof Error) {
    if (typeof error.message === 'string' && error.message !== '') return error.message;
  }
  return RUN_REJECTED_TEXT;
}

const OrchestratorContext = createContext<OrchestratorValue | null>(null);
OrchestratorContext.displayName = 'OrchestratorContext';
export { OrchestratorContext };

export function OrchestratorProvider({ children }: { children: ReactNode }) {
  const { resetForNewRun: resetImessage } = useSyncProgress();
  const { resetForNewRun: resetWhatsapp } = useWaSyncProgress();
  const { resetForNewRun: resetGallery } = useGallerySyncProgress();

  const [state, setState] = useState<RunState>(restoreRun);
  const current = useRef(state);
  const lastInputs = useRef<RunInputs | null>(null);
  const latestResults = useRef<SourceResults | null>(null);
  const pendingCarry = useRef<Carry | null>(null);
  const inFlight = useRef<string | null>(null);
  const calls = useRef(0);
  const lastCallDone = useRef<Promise<void> | null>(null);
  const [runInFlight, setRunInFlight] = useState(false);
  const [restoredRun, setRestoredRun] = useState<RunningSync | null>(null);

  const update = useCallback((change: Partial<RunState>) => {
    const previous = current.current;
    const next = { ...previous, ...change };
    current.current = next;
    setState(next);
    if (previous.stage !== next.stage || previous.currentSource !== next.currentSource || previous.message !== next.message) {
      writeSavedMember('orch', { stage: next.stage, currentSource: next.currentSource, message: next.message });
    }
  }, []);

  useEffect(
    () =>
      attachListeners(
        {
          'orchestrator-progress': (event: OrchestratorProgressEvent) => {
            const source = event.currentSource ?? null;
            update({
              stage: event.stage,
              currentSource: source !== null && SOURCES.has(source) ? source : null,
              message: typeof event.message === 'string' ? event.message : '',
            });
          },
          'network-lost': (event: NetworkLost) => {
            const lost = {
              source: event.source,
              consecutiveTransportFailures: event.consecutiveTransportFailures,
              threshold: event.threshold,
            };
            logger.warn('network-lost received', { ...LOG, ...lost });
            update({ networkLost: lost });
          },
        },
        { text: 'OrchestratorProvider listener attach failed', component: 'OrchestratorContext' },
      ),
    [update],
  );

  // A reload forgets the run but the core does not: ask it, so the page shows that run instead of
  // starting one (which the core would refuse) or a stale stage from before the reload.
  useEffect(() => {
    let live = true;
    invokeCommand('get_running_sync')
      .then((running) => {
        if (!live || calls.current > 0) return;
        if (running === null) {
          if (current.current.stage !== null && current.current.stage !== 'all_complete') {
            update({ stage: null, currentSource: null, message: '' });
          }
          return;
        }
        followRun(running.runId);
        if (current.current.stage === null || current.current.stage === 'all_complete') {
          update({ stage: 'source_starting', currentSource: null, message: 'Sync in progress…' });
        }
        setRestoredRun(running);
      })
      .catch((error: unknown) => logger.info('get_running_sync unavailable', { ...LOG, error }));
    return () => {
      live = false;
    };
  }, [update]);

  const runSync = useCallback(
    async (backupPath: string, selection: SyncSelection, mode: SyncMode, windows?: SyncWindow[] | null) => {
      const mac = backupPath === MAC_MESSAGES_PATH;
      const effectiveMode: SyncMode = mac ? 'forward' : mode;
      if (!backupPath) {
        logger.warn('runSync: empty backupPath, skipping', LOG);
        return;
      }
      const key = [backupPath, JSON.stringify(selection), effectiveMode, JSON.stringify(windows ?? null)].join('::');
      if (inFlight.current === key) return;
      inFlight.current = key;
      lastInputs.current = { backupPath, selection, mode: effectiveMode, windows };

      const carry = pendingCarry.current;
      pendingCarry.current = null;
      latestResults.current = carry?.summary ?? null;
      update({
        carriedSources: carry?.carried ?? [],
        error: null,
        summary: null,
        stage: 'starting',
        currentSource: null,
        message: effectiveMode === 'backfill' ? 'Starting historical backfill…' : 'Starting sync…',
        networkLost: null,
      });
      resetImessage();
      resetWhatsapp();
      resetGallery();

      const list: SyncWindow[] =
        windows && windows.length > 0 ? windows : [{ fromDate: selection.fromDate ?? null, toDate: selection.toDate ?? null }];
      const plain: SyncSelection = { ...selection };
      delete plain.macMessages;
      const sent: SyncSelection = mac ? { ...plain, imessage: false, macMessages: selection.imessage } : plain;

      calls.current += 1;
      setRunInFlight(true);
      setRestoredRun(null);
      let callDone = () => {};
      lastCallDone.current = new Promise<void>((resolve) => (callDone = resolve));
      try {
        let combined: SourceResults | null = null;
        for (const span of list) {
          awaitOwnRun();
          let result = await invokeCommand('sync_all_sources', {
            backupPath,
            selection: { ...sent, fromDate: span.fromDate, toDate: span.toDate },
            mode: effectiveMode,
          });
          if (mac && result.macMessages) result = { ...result, imessage: result.macMessages };
          combined = combined === null ? result : sumRunResults(combined, result);
          if ([result.imessage, result.whatsapp, result.gallery].some((r) => isCancelledText(r?.error))) break;
        }
        if (combined !== null && carry?.summary) combined = mergeRunResults(carry.summary, combined);
        if (combined !== null) {
          latestResults.current = combined;
          update({ summary: combined });
        }
      } catch (error) {
        logger.warn('sync_all_sources invoke rejected', { ...LOG, error });
        update({ error: rejectionText(error), stage: null, currentSource: null });
      } finally {
        if (inFlight.current === key) inFlight.current = null;
        calls.current -= 1;
        if (calls.current === 0) setRunInFlight(false);
        callDone();
      }
    },
    [update, resetImessage, resetWhatsapp, resetGallery],
  );

  const retryAfterNetworkLost = useCallback(async () => {
    const inputs = lastInputs.current;
    if (inputs === null) {
      logger.warn('retryAfterNetworkLost: no prior run inputs to replay', LOG);
      update({ networkLost: null });
      return;
    }
    // The core runs one sync at a time and answers a second call with nothing attempted: let the
    // interrupted call answer first, so the resume carries what it finished.
    if (latestResults.current === null && calls.current > 0) await lastCallDone.current;
    inFlight.current = null;
    const latest = latestResults.current;
    if (latest === null) {
      await runSync(inputs.backupPath, inputs.selection, inputs.mode, inputs.windows);
      return;
    }
    const carried = SOURCE_KEYS.filter((k) => inputs.selection[k] && finished(latest[k]));
    const selection: SyncSelection = { ...inputs.selection };
    for (const k of carried) selection[k] = false;
    if (!selection.imessage && !selection.whatsapp && !selection.gallery) {
      update({ networkLost: null });
      return;
    }
    // The interrupted call's results already count what the service confirmed before it ended.
    const summary = latest;
    pendingCarry.current = { summary, carried };
    await runSync(inputs.backupPath, selection, inputs.mode, inputs.windows);
  }, [runSync, update]);

  const value = useMemo<OrchestratorValue>(
    () => ({ ...state, runInFlight, restoredRun, runSync, retryAfterNetworkLost }),
    [state, runInFlight, restoredRun, runSync, retryAfterNetworkLost],
  );
  return <OrchestratorContext.Provider value={value}>{children}</OrchestratorContext.Provider>;
}

export function useOrchestrator(): OrchestratorValue {
  const value = useContext(OrchestratorContext);
  if (value === null) throw new Error('OrchestratorContext is read outside its provider');
  return value;
}
