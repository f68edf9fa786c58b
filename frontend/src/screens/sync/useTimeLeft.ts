// The pace of the count under way and the time it still needs, from the core's progress events. A
// count is one phase of one source with one total; only ten seconds of its samples give an estimate,
// so the first batch never promises anything.

import { useEffect, useState } from 'react';
import type { ProgressEvent } from '../../core/wire/sync';
import { attachListeners } from '../../state/sync/attachListeners';

export const ESTIMATE_AFTER_MS = 10_000;
// Older samples than this no longer steer the pace, so a slow start does not weigh on it for ever.
export const PACE_WINDOW_MS = 60_000;

export interface Sample {
  at: number;
  done: number;
}

export interface Estimate {
  // Items a second.
  perSecond: number;
  secondsLeft: number;
  unit: string;
}

const UNITS: Record<string, Record<string, string>> = {
  'sync-progress': { uploading_messages: 'messages', backfill_messages: 'messages', uploading_attachments: 'photos and files' },
  'wa-sync-progress': { uploading_messages: 'messages', backfill_messages: 'messages', uploading_media: 'photos and files' },
  'gallery-progress': { uploading_batches: 'photos' },
};

export function estimate(samples: readonly Sample[], total: number, unit: string): Estimate | null {
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const span = last.at - first.at;
  if (span < ESTIMATE_AFTER_MS) return null;
  const perSecond = ((last.done - first.done) * 1000) / span;
  if (!(perSecond > 0)) return null;
  return { perSecond, secondsLeft: Math.max(0, total - last.done) / perSecond, unit };
}

const number = new Intl.NumberFormat('en-US');

export function paceText(e: Estimate): string {
  const minutes = Math.ceil(e.secondsLeft / 60);
  const left =
    e.secondsLeft < 60
      ? 'Less than a minute left'
      : minutes < 60
        ? `About ${minutes} ${minutes === 1 ? 'minute' : 'minutes'} left`
        : `About ${Math.floor(minutes / 60)} h ${minutes % 60} min left`;
  const pace =
    e.perSecond >= 1
      ? `${number.format(Math.round(e.perSecond))} ${e.unit} a second`
      : `${number.format(Math.round(e.perSecond * 60))} ${e.unit} a minute`;
  return `${left} · ${pace}`;
}

interface Count {
  key: string;
  total: number;
  unit: string;
  samples: Sample[];
}

function follow(count: Count | null, event: string, payload: ProgressEvent, now: number): Count | null {
  const unit = UNITS[event]?.[payload.phase];
  const done = typeof payload.done === 'number' ? payload.done : 0;
  const total = typeof payload.total === 'number' ? payload.total : 0;
  if (unit === undefined || total <= 0) return null;
  const key = `${event}:${payload.phase}:${total}`;
  if (count === null || count.key !== key) return { key, total, unit, samples: [{ at: now, done }] };
  const kept = count.samples.filter((s) => now - s.at <= PACE_WINDOW_MS);
  return { ...count, samples: [...kept, { at: now, done }] };
}

export function useTimeLeft(): Estimate | null {
  const [count, setCount] = useState<Count | null>(null);
  useEffect(() => {
    let current: Count | null = null;
    const take = (event: string) => (payload: ProgressEvent) => {
      current = follow(current, event, payload, Date.now());
      setCount(current);
    };
    return attachListeners(
      {
        'sync-progress': take('sync-progress'),
        'wa-sync-progress': take('wa-sync-progress'),
        'gallery-progress': take('gallery-progress'),
      },
      { text: 'useTimeLeft listener attach failed', component: 'useTimeLeft' },
    );
  }, []);
  return count === null ? null : estimate(count.samples, count.total, count.unit);
}
