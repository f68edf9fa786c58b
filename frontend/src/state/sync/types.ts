// The navigation state of a sync run and the conventions of its records, as the page holds them; the
// core's sync payloads are in `core/wire/sync.ts`.

import type { SourceKey, SyncMode } from '../../core/wire/sync';

export interface SyncWindow {
  fromDate: string | null;
  toDate: string | null;
}

// The navigation state of "/sync".
export interface SyncStartState {
  sources: SourceKey[];
  forceFull: true;
  mode: SyncMode;
  kickId: number;
  imessageChatIds: string[] | null;
  whatsappChatIds: string[] | null;
  galleryAssetIds: string[] | null;
  fromDate: string | null;
  toDate: string | null;
  windows: SyncWindow[] | null;
}

// The navigation state of "/sync" as the screen reads it: a start request from the selection screen,
// or only `sources` for a visit that watches the run in progress.
export type SyncNavigationState = Partial<SyncStartState>;

// The convention for a source that a cancel stopped or skipped.
export function isCancelledText(text: string | null | undefined): boolean {
  return typeof text === 'string' && text.trim().toLowerCase() === 'cancelled';
}
