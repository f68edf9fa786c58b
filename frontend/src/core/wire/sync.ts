// The core's sync payloads: the events of a run, the argument and answer of `sync_all_sources`, and
// the run records of `list_sync_runs`.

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

export type SourceKey = 'imessage' | 'whatsapp' | 'gallery';

export const SOURCE_KEYS: readonly SourceKey[] = ['imessage', 'whatsapp', 'gallery'];

export type SyncMode = 'forward' | 'backfill';

export interface SourceResult {
  attempted: boolean;
  success: boolean;
  messagesSynced: number;
  mediaSynced: number;
  chatsSynced: number;
  messagesNew: number;
  mediaNew: number;
  mediaUnresolved: number;
  historyFloorChats: number;
  historyFloor?: string;
  photosNotInBackup?: number;
  mediaPendingRetry: number;
  mediaUploaded?: number;
  mediaDuplicateContent?: number;
  messagesUploaded?: number;
  // Message rows the core could not read; they were not sent.
  messagesUnreadable?: number;
  // What the service already held of the run's selection from earlier runs.
  alreadySent?: number;
  oldestMessageAt?: string;
  error: string | null;
  errorKind?: 'network' | 'server' | null;
}

export interface SourceResults {
  imessage: SourceResult;
  whatsapp: SourceResult;
  gallery: SourceResult;
  macMessages?: SourceResult | null;
}

export type RunSourceId = 'imessage' | 'whatsapp' | 'gallery';

// One source of a run record; the service may leave counts out.
export interface RunSourceRecord {
  source: RunSourceId | (string & {});
  success?: boolean;
  messagesSynced?: number;
  mediaSynced?: number;
  messagesNew?: number;
  mediaNew?: number;
  mediaUploaded?: number;
  mediaPendingRetry?: number;
  mediaDuplicateContent?: number;
  messagesUnreadable?: number;
  chatsSynced?: number;
  mediaUnresolved?: number;
  photosNotInBackup?: number;
  alreadySent?: number;
  error?: string | null;
  chatIds?: string[] | null;
}

export interface SyncRunRecord {
  runId: string;
  startedAt: string;
  finishedAt: string;
  mode: 'forward' | 'backfill' | (string & {});
  dateFrom?: string | null;
  dateTo?: string | null;
  sources?: RunSourceRecord[];
}
