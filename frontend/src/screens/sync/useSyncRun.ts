// The sync screen's hold on the run: the request from the navigation state, starting it once (or
// after the previous run was stopped), the per-source views, the derived flags and the percentages
// that never fall during a run.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { invokeCommand } from '../../core/bridge';
import { logger } from '../../core/logger';
import { SOURCE_KEYS, type SourceKey, type SyncMode, type SyncSelection } from '../../core/wire/sync';
import { useBackup } from '../../state/backup/BackupContext';
import { useOrchestrator, type OrchestratorValue } from '../../state/sync/OrchestratorContext';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import type { SyncNavigationState, SyncWindow } from '../../state/sync/types';
import { deriveFlags, overallPercent, sourcePercent, stepList, type Flags, type SourceView, type Step } from './syncView';

const LOG = { target: 'frontend::sync', page: 'Syncing' } as const;

// Lives as long as the page: an old navigation entry never starts its run twice.
let lastHandledKick: number | null = null;

export interface SyncRequest {
  sources: SourceKey[];
  mode: SyncMode;
  kickId: number | null;
  selection: SyncSelection;
  windows: SyncWindow[] | null;
}

function readRequest(state: SyncNavigationState | null): SyncRequest {
  const listed = Array.isArray(state?.sources) ? SOURCE_KEYS.filter((k) => state!.sources!.includes(k)) : [];
  const sources: SourceKey[] = listed.length > 0 ? listed : ['imessage'];
  const list = (value: unknown) => (Array.isArray(value) ? (value as string[]) : null);
  const text = (value: unknown) => (typeof value === 'string' ? value : null);
  return {
    sources,
    mode: state?.mode === 'backfill' ? 'backfill' : 'forward',
    kickId: typeof state?.kickId === 'number' ? state.kickId : null,
    selection: {
      imessage: sources.includes('imessage'),
      whatsapp: sources.includes('whatsapp'),
      gallery: sources.includes('gallery'),
      imessageChatIds: list(state?.imessageChatIds),
      whatsappChatIds: list(state?.whatsappChatIds),
      galleryAssetIds: list(state?.galleryAssetIds),
      fromDate: text(state?.fromDate),
      toDate: text(state?.toDate),
    },
    windows: Array.isArray(state?.windows) ? state.windows : null,
  };
}

interface Shown {
  sources: Record<SourceKey, number>;
  overall: number;
}

export interface SyncRun {
  request: SyncRequest;
  backupPath: string | null;
  run: OrchestratorValue;
  views: Record<SourceKey, SourceView & { summary: unknown }>;
  lists: Record<SourceKey, Step[]>;
  flags: Flags;
  waiting: boolean;
  shownPercent: Record<SourceKey, number>;
  overall: number;
  clearStartedOnce: () => void;
}

export function useSyncRun(): SyncRun {
  const location = useLocation();
  const navState = (location.state ?? null) as SyncNavigationState | null;
  const request = useMemo(() => readRequest(navState), [navState]);
  const backup = useBackup();
  const run = useOrchestrator();
  const backupPath = backup.complete?.backupPath || run.restoredRun?.backupPath || null;
  const stores = { imessage: useSyncProgress(), whatsapp: useWaSyncProgress(), gallery: useGallerySyncProgress() };

  const views = Object.fromEntries(
    SOURCE_KEYS.map((k) => {
      const store = stores[k];
      const carried = run.carriedSources.includes(k);
      return [
        k,
        {
          phase: carried ? 'complete' : store.phase,
          done: store.done,
          total: store.total,
          phaseText: store.phaseText,
          messages: store.messages,
          media: store.media,
          alreadySent: store.alreadySent,
          phasesSeen: store.phasesSeen,
          error: carried ? null : store.error,
          summary: store.summary,
        },
      ];
    }),
  ) as SyncRun['views'];
  const lists = Object.fromEntries(SOURCE_KEYS.map((k) => [k, stepList(k, request.mode)])) as Record<SourceKey, Step[]>;

  const [waiting, setWaiting] = useState(false);
  const flags = deriveFlags(run, views, request.sources, backupPath !== null);
  const startedOnce = useRef(false);

  const { runSync, runInFlight } = run;
  const { running, hasOutcome } = flags;
  // A new kick waits while another run goes on. The old run's outcome comes only to a page that
  // started it: after a reload, its end suffices.
  const kickPending = backupPath !== null && request.kickId !== null && request.kickId !== lastHandledKick;
  const blocked = running || (waiting && !hasOutcome && runInFlight);
  if (kickPending && blocked !== waiting) setWaiting(blocked);

  useEffect(() => {
    if (waiting) invokeCommand('cancel_sync').catch(() => {});
  }, [waiting]);

  useEffect(() => {
    if (backupPath === null) return;
    const { kickId, selection, mode, windows } = request;
    if (kickId !== null) {
      if (kickId === lastHandledKick || waiting) return;
      lastHandledKick = kickId;
      runSync(backupPath, selection, mode, windows ?? undefined).catch((error: unknown) =>
        logger.warn('orchestrator.runSync failed (queued kick)', { ...LOG, error }),
      );
      return;
    }
    if (startedOnce.current) return;
    startedOnce.current = true;
    if (running) return;
    runSync(backupPath, selection, mode, windows ?? undefined).catch((error: unknown) =>
      logger.warn('orchestrator.runSync failed', { ...LOG, error }),
    );
  }, [backupPath, request, running, waiting, runSync]);

  // Shown percentages never fall during a run and start again at every `starting`.
  const [shown, setShown] = useState<Shown>({ sources: { imessage: 0, whatsapp: 0, gallery: 0 }, overall: 0 });
  const restart = run.stage === 'starting';
  const shownPercent = Object.fromEntries(
    SOURCE_KEYS.map((k) => {
      const raw = sourcePercent(views[k], run.summary?.[k]);
      return [k, restart ? raw : Math.max(shown.sources[k], raw)];
    }),
  ) as Record<SourceKey, number>;
  const rawOverall = overallPercent(
    request.sources.map((k) => shownPercent[k]),
    run.stage === 'all_complete' && flags.cleanEnd,
  );
  const overall = restart ? rawOverall : Math.max(shown.overall, rawOverall);
  if (overall !== shown.overall || SOURCE_KEYS.some((k) => shownPercent[k] !== shown.sources[k])) {
    setShown({ sources: shownPercent, overall });
  }

  return {
    request,
    backupPath,
    run,
    views,
    lists,
    flags,
    waiting,
    shownPercent,
    overall,
    clearStartedOnce: () => {
      startedOnce.current = false;
    },
  };
}
