// Payloads of the core's sync events and the records of a sync run, as the page holds them.

import type { SourceKey } from '../../selection/data/syncMode';
import type { SyncStartState } from '../../selection/data/useSelectionData';

export { SOURCE_KEYS, type SourceKey, type SyncMode } from '../../selection/data/syncMode';
export type { SyncWindow } from '../../selection/data/useSelectionData';

export interface ProgressEvent {
  phase: string;
  done: number;
  total: number;
  phaseText: string;
}

// `sync-message-event` and `wa-sync-message-event`: only these three fields are read.
export interface MessageBatchEvent {
  chatIds?: string[] | null;
  totalMessages: number;
  chatCount: number;
}

// `sync-already-sent`: of what a run was asked to send, how much the service held from earlier runs.
export interface AlreadySentEvent {
  source: SourceKey;
  alreadySent: number;
}

export interface GalleryItemBatchEvent {
  totalAssets: number;
  uploadedAssets: number;
  lastBatchAssetIds: string[];
}

export type OrchestratorStage = 'starting' | 'source_starting' | 'source_complete' | 'source_failed' | 'all_complete';

export interface OrchestratorProgressEvent {
  stage: OrchestratorStage;
  currentSource?: SourceKey | null;
  message: string;
}

export interface NetworkLost {
  source: string;
  consecutiveTransportFailures: number;
  threshold: number;
}

export interface SyncRetryEvent {
  source: string;
  phase: string;
  attempt: number;
  maxAttempts: number;
  holdMs?: number;
}

export interface ThroughputEvent {
  deltaBytes: number;
  elapsedMs: number;
  busyMs: number;
  inFlightBytes: number;
}

export type { SourceResult, SourceResults } from '../../selection/blocks/results';

// The `selection` argument of `sync_all_sources` as the page builds it.
export interface SyncSelection {
  imessage: boolean;
  whatsapp: boolean;
  gallery: boolean;
  macMessages?: boolean;
  imessageChatIds: string[] | null;
  whatsappChatIds: string[] | null;
  galleryAssetIds: string[] | null;
  fromDate: string | null;
  toDate: string | null;
}

// The navigation state of "/sync" as the screen reads it: a start request from the selection screen,
// or only `sources` for a visit that watches the run in progress.
export type SyncNavigationState = Partial<SyncStartState>;

// The convention for a source that a cancel stopped or skipped.
export function isCancelledText(text: string | null | undefined): boolean {
  return typeof text === 'string' && text.trim().toLowerCase() === 'cancelled';
}
