// The sticky notice at the top of the sync screen while uploads retry or run slowly. A notice closed
// by hand stays closed until no notice applies or the run ends.

import { useCallback, useEffect, useEffectEvent, useRef } from 'react';
import type { SyncRetryEvent } from '../../core/wire/sync';
import { attachListeners } from '../../state/sync/attachListeners';
import { useToast } from '../../ui/ToastService';

export const RETRY_HOLD_MS = 8_000;

type Kind = 'retry' | 'slow' | 'none';

export function retryText(attempt: number, maxAttempts: number): string {
  return maxAttempts > 0
    ? `Having trouble reaching Quillmere — retrying (attempt ${attempt}/${maxAttempts})…`
    : 'Having trouble reaching Quillmere — retrying…';
}

export const SLOW_TEXT = 'Uploads are slow right now — this may take a while.';

export function useUploadNotices(inputs: { isSlow: boolean; networkLost: boolean; runEnded: boolean }) {
  const toast = useToast();
  const retry = useRef<{ attempt: number; maxAttempts: number } | null>(null);
  const remembered = useRef<Kind>('none');
  const shown = useRef<{ id: number; text: string } | null>(null);
  const hold = useRef<ReturnType<typeof setTimeout> | null>(null);

  const close = useCallback(() => {
    if (shown.current) toast.dismiss(shown.current.id);
    shown.current = null;
  }, [toast]);

  const evaluate = useEffectEvent(() => {
    const { isSlow, networkLost, runEnded } = inputs;
    if (networkLost || runEnded) {
      close();
      retry.current = null;
      remembered.current = 'none';
      return;
    }
    const kind: Kind = retry.current ? 'retry' : isSlow ? 'slow' : 'none';
    if (kind === 'none') {
      close();
      remembered.current = 'none';
      return;
    }
    const text = kind === 'retry' ? retryText(retry.current!.attempt, retry.current!.maxAttempts) : SLOW_TEXT;
    // Same kind: unchanged, except that a notice on screen takes the newest attempt numbers.
    if (kind === remembered.current && (shown.current === null || shown.current.text === text)) return;
    close();
    remembered.current = kind;
    const id = toast.show(text, {
      tone: 'warn',
      durationMs: 0,
      position: 'top-center',
      onManualDismiss: () => {
        shown.current = null;
      },
    });
    shown.current = { id, text };
  });

  useEffect(() => {
    const detach = attachListeners(
      {
        'sync-retry': (event: SyncRetryEvent) => {
          retry.current = { attempt: event.attempt, maxAttempts: event.maxAttempts };
          if (hold.current) clearTimeout(hold.current);
          hold.current = setTimeout(
            () => {
              hold.current = null;
              retry.current = null;
              evaluate();
            },
            Math.max(RETRY_HOLD_MS, typeof event.holdMs === 'number' ? event.holdMs : 0),
          );
          evaluate();
        },
      },
      { text: 'sync-retry listener attach failed', component: 'Syncing' },
    );
    return () => {
      detach();
      if (hold.current) clearTimeout(hold.current);
      hold.current = null;
      close();
    };
  }, [close]);

  useEffect(() => evaluate(), [inputs.isSlow, inputs.networkLost, inputs.runEnded]);
}
