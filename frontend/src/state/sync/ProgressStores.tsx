// The three page-wide progress stores of a sync, one per source, fed only by the core's events and
// kept in session storage so a reload during a run shows the same progress.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type {
  AlreadySentEvent,
  GalleryItemBatchEvent,
  MessageBatchEvent,
  OrchestratorProgressEvent,
  ProgressEvent,
  SourceKey,
} from '../../core/wire/sync';
import { attachListeners, type EventHandlers } from './attachListeners';
import {
  applyAlreadySent,
  applyGalleryProgress,
  applyMessageBatch,
  applyProgress,
  applyStage,
  emptyProgress,
  markProgressCancelled,
  resetProgress,
  type GallerySummary,
  type MessageSummary,
  type PhaseRules,
  type ProgressState,
  type Tally,
} from './progressRules';
import { readSavedMember, savedCount, savedText, savedTextOrNull, writeSavedMember, type SavedMember } from './savedState';

export interface ProgressStoreValue<S> extends Omit<ProgressState<S>, 'cancelled'> {
  markCancelled: () => void;
  resetForNewRun: () => void;
  // The state as of now, for callers between renders.
  snapshot: () => ProgressState<S>;
}

interface StoreConfig<S> {
  source: SourceKey;
  member: SavedMember;
  component: string;
  attachFailure: string;
  restoreSummary: (value: unknown) => S | null;
  keepsChats: boolean;
  handlers: (update: (change: (state: ProgressState<S>) => ProgressState<S>) => void) => EventHandlers;
}

function restore<S>(config: StoreConfig<S>): ProgressState<S> {
  const saved = readSavedMember(config.member);
  const seen = config.keepsChats && Array.isArray(saved.seenChatIds) ? saved.seenChatIds.filter((id) => typeof id === 'string') : [];
  const phase = savedTextOrNull(saved.phase);
  const phases = Array.isArray(saved.phasesSeen) ? (saved.phasesSeen.filter((p) => typeof p === 'string') as string[]) : [];
  if (phase !== null) phases.push(phase);
  return {
    ...emptyProgress<S>(),
    phase,
    done: savedCount(saved.done),
    total: savedCount(saved.total),
    phaseText: savedText(saved.phaseText, ''),
    messages: savedTally(saved.messages),
    media: savedTally(saved.media),
    alreadySent: savedCount(saved.alreadySent),
    error: savedTextOrNull(saved.error),
    summary: config.restoreSummary(saved.summary),
    seenChatIds: [...new Set(seen as string[])],
    phasesSeen: [...new Set(phases)],
  };
}

function savedTally(value: unknown): Tally {
  const v = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  return { done: savedCount(v.done), total: savedCount(v.total) };
}

function savedFields<S>(state: ProgressState<S>, keepsChats: boolean): Record<string, unknown> {
  const { phase, done, total, phaseText, messages, media, alreadySent, error, summary, phasesSeen } = state;
  const fields = { phase, done, total, phaseText, messages, media, alreadySent, error, summary, phasesSeen };
  return keepsChats ? { ...fields, seenChatIds: state.seenChatIds } : fields;
}

// The cancelled latch only steers the store's own rules; readers never see it.
function withoutLatch<S>(state: ProgressState<S>): Omit<ProgressState<S>, 'cancelled'> {
  const visible: Partial<ProgressState<S>> = { ...state };
  delete visible.cancelled;
  return visible as Omit<ProgressState<S>, 'cancelled'>;
}

const SAVED_KEYS = ['phase', 'done', 'total', 'phaseText', 'messages', 'media', 'alreadySent', 'error', 'summary', 'seenChatIds'] as const;

function createProgressStore<S>(config: StoreConfig<S>) {
  const Context = createContext<ProgressStoreValue<S> | null>(null);
  Context.displayName = config.component;

  function Provider({ children }: { children: ReactNode }) {
    const [state, setState] = useState<ProgressState<S>>(() => restore(config));
    const current = useRef(state);

    const update = useCallback((change: (state: ProgressState<S>) => ProgressState<S>) => {
      const previous = current.current;
      const next = change(previous);
      if (next === previous) return;
      current.current = next;
      setState(next);
      if (SAVED_KEYS.some((k) => previous[k] !== next[k])) writeSavedMember(config.member, savedFields(next, config.keepsChats));
    }, []);

    useEffect(
      () =>
        attachListeners(
          {
            ...config.handlers(update),
            'orchestrator-progress': (event: OrchestratorProgressEvent) => update((s) => applyStage(s, event, config.source)),
            'sync-already-sent': (event: AlreadySentEvent) => update((s) => applyAlreadySent(s, event, config.source)),
          },
          { text: config.attachFailure, component: config.component },
        ),
      [update],
    );

    const markCancelled = useCallback(() => update(markProgressCancelled), [update]);
    const resetForNewRun = useCallback(() => update(resetProgress), [update]);
    const snapshot = useCallback(() => current.current, []);

    const value = useMemo<ProgressStoreValue<S>>(
      () => ({ ...withoutLatch(state), markCancelled, resetForNewRun, snapshot }),
      [state, markCancelled, resetForNewRun, snapshot],
    );
    return <Context.Provider value={value}>{children}</Context.Provider>;
  }

  function useStore(): ProgressStoreValue<S> {
    const value = useContext(Context);
    if (value === null) throw new Error(`${config.component} is read outside its provider`);
    return value;
  }

  return { Context, Provider, useStore };
}

function restoreMessageSummary(value: unknown): MessageSummary | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  return { messages: savedCount(v.messages), chats: savedCount(v.chats), media: savedCount(v.media) };
}

function restoreGallerySummary(value: unknown): GallerySummary | null {
  if (typeof value !== 'object' || value === null) return null;
  return { photos: savedCount((value as Record<string, unknown>).photos) };
}

export const IMESSAGE_PHASES: PhaseRules = {
  messagePhases: ['uploading_messages', 'backfill_messages'],
  mediaPhase: 'uploading_attachments',
};
export const WHATSAPP_PHASES: PhaseRules = { messagePhases: ['uploading_messages', 'backfill_messages'], mediaPhase: 'uploading_media' };

function messageHandlers(
  progressEvent: 'sync-progress' | 'wa-sync-progress',
  batchEvent: 'sync-message-event' | 'wa-sync-message-event',
  rules: PhaseRules,
) {
  return (update: (change: (state: ProgressState<MessageSummary>) => ProgressState<MessageSummary>) => void): EventHandlers => {
    const handlers: EventHandlers = {};
    handlers[progressEvent] = (event: ProgressEvent) => update((s) => applyProgress(s, event, rules));
    handlers[batchEvent] = (event: MessageBatchEvent) => update((s) => applyMessageBatch(s, event));
    return handlers;
  };
}

// iMessage, and this Mac's Messages.
const imessage = createProgressStore<MessageSummary>({
  source: 'imessage',
  member: 'im',
  component: 'SyncContext',
  attachFailure: 'SyncProvider listener attach failed',
  restoreSummary: restoreMessageSummary,
  keepsChats: true,
  handlers: messageHandlers('sync-progress', 'sync-message-event', IMESSAGE_PHASES),
});

const whatsapp = createProgressStore<MessageSummary>({
  source: 'whatsapp',
  member: 'wa',
  component: 'WaSyncContext',
  attachFailure: 'WaSyncProvider listener attach failed',
  restoreSummary: restoreMessageSummary,
  keepsChats: true,
  handlers: messageHandlers('wa-sync-progress', 'wa-sync-message-event', WHATSAPP_PHASES),
});

const gallery = createProgressStore<GallerySummary>({
  source: 'gallery',
  member: 'gallery',
  component: 'GallerySyncContext',
  attachFailure: 'GallerySyncProvider listener attach failed',
  restoreSummary: restoreGallerySummary,
  keepsChats: false,
  handlers: (update) => ({
    'gallery-progress': (event: ProgressEvent) => update((s) => applyGalleryProgress(s, event)),
    'gallery-item-batch': (event: GalleryItemBatchEvent) =>
      update((s) => ({ ...s, summary: { photos: savedCount(event.uploadedAssets) } })),
  }),
});

export type MessageProgressValue = ProgressStoreValue<MessageSummary>;
export type GalleryProgressValue = ProgressStoreValue<GallerySummary>;

export const SyncContext = imessage.Context;
export const SyncProvider = imessage.Provider;
export const useSyncProgress = imessage.useStore;

export const WaSyncContext = whatsapp.Context;
export const WaSyncProvider = whatsapp.Provider;
export const useWaSyncProgress = whatsapp.useStore;

export const GallerySyncContext = gallery.Context;
export const GallerySyncProvider = gallery.Provider;
export const useGallerySyncProgress = gallery.useStore;
