// Sync runs that wait until a test answers them, over the installed mock bridge (which still records
// every call), and the events of a script played one by one.

import { act } from '@testing-library/react';
import type { MockBridge, MockReply } from './mockBridge';
import type { SourceResult, SyncSelection } from '../src/core/wire/sync';

// A source's result when it did not run, and when it ran cleanly with nothing new.
export const NOT_RUN: SourceResult = {
  attempted: false,
  success: false,
  messagesSynced: 0,
  mediaSynced: 0,
  chatsSynced: 0,
  messagesNew: 0,
  mediaNew: 0,
  mediaUnresolved: 0,
  historyFloorChats: 0,
  mediaPendingRetry: 0,
  error: null,
  errorKind: null,
};
export const RAN: SourceResult = { ...NOT_RUN, attempted: true, success: true };

// Every source whole, no date range.
export const ALL_SOURCES: SyncSelection = {
  imessage: true,
  whatsapp: true,
  gallery: true,
  imessageChatIds: null,
  whatsappChatIds: null,
  galleryAssetIds: null,
  fromDate: null,
  toDate: null,
};

export interface PendingRun {
  args: Record<string, unknown>;
  answer: (reply: MockReply) => void;
}

export function deferSyncRuns(): PendingRun[] {
  const pending: PendingRun[] = [];
  const inner = window.__QUILLMERE__!;
  window.__QUILLMERE__ = {
    ...inner,
    invoke(cmd, args = {}) {
      if (cmd !== 'sync_all_sources') return inner.invoke(cmd, args);
      inner.invoke(cmd, args).catch(() => {});
      return new Promise((resolve, reject) => {
        pending.push({
          args: structuredClone(args),
          answer: (r) => {
            if ('value' in r) resolve(structuredClone(r.value));
            else reject('text' in r ? r.text : 'appError' in r ? { ...r.appError } : r);
          },
        });
      });
    },
  };
  return pending;
}

export function playEvents(bridge: MockBridge, script: [string, unknown][]) {
  for (const [name, payload] of script) act(() => bridge.emit(name, payload));
}
