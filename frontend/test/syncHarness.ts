// Sync runs that wait until a test answers them, over the installed mock bridge (which still records
// every call), and the events of a script played one by one.

import { act } from '@testing-library/react';
import type { MockBridge, MockReply } from './mockBridge';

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
