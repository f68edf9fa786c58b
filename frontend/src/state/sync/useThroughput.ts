// The upload speed of the running sync from the core's throughput samples, and whether uploads are
// slow. Only time with a large upload in flight counts as busy, so small bursts don't read as slow.

import { useEffect, useRef, useState } from 'react';
import { isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import type { ThroughputEvent } from '../../core/wire/sync';
import { attachListeners } from './attachListeners';

export const THROUGHPUT_WINDOW_MS = 30_000;
export const LARGE_UPLOAD_BYTES = 1_048_576;
export const STALE_AFTER_MS = 6_000;
export const SLOW_BUSY_MS = 20_000;

interface Sample {
  receivedAt: number;
  deltaBytes: number;
  busyMs: number;
  inFlightBytes: number;
}

export interface Throughput {
  mbps: number | null;
  isSlow: boolean;
}

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function measureThroughput(samples: readonly Sample[]): { mbps: number | null; largeUploadBusyMs: number } {
  const busy = samples.reduce((sum, s) => (s.inFlightBytes >= LARGE_UPLOAD_BYTES ? sum + s.busyMs : sum), 0);
  if (busy <= 0) return { mbps: null, largeUploadBusyMs: busy };
  const bytes = samples.reduce((sum, s) => sum + s.deltaBytes, 0);
  return { mbps: (((bytes * 1000) / busy) * 8) / 1_000_000, largeUploadBusyMs: busy };
}

const slow = (m: { mbps: number | null; largeUploadBusyMs: number }) =>
  m.mbps !== null && m.largeUploadBusyMs >= SLOW_BUSY_MS && m.mbps < 1;

export function useThroughput(): Throughput {
  const [measured, setMeasured] = useState<{ mbps: number | null; largeUploadBusyMs: number }>({ mbps: null, largeUploadBusyMs: 0 });
  const wasSlow = useRef(false);

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let samples: Sample[] = [];
    const detach = attachListeners(
      {
        'sync-throughput': (event: ThroughputEvent) => {
          const now = Date.now();
          samples = [
            ...samples.filter((s) => now - s.receivedAt <= THROUGHPUT_WINDOW_MS),
            {
              receivedAt: now,
              deltaBytes: count(event.deltaBytes),
              busyMs: count(event.busyMs),
              inFlightBytes: count(event.inFlightBytes),
            },
          ];
          setMeasured(measureThroughput(samples));
        },
      },
      { text: 'useThroughput listener attach failed', component: 'useThroughput' },
    );
    const timer = setInterval(() => {
      const newest = samples[samples.length - 1];
      if (newest === undefined || Date.now() - newest.receivedAt <= STALE_AFTER_MS) return;
      samples = [];
      setMeasured({ mbps: null, largeUploadBusyMs: 0 });
    }, 1000);
    return () => {
      detach();
      clearInterval(timer);
    };
  }, []);

  const isSlow = slow(measured);
  useEffect(() => {
    if (isSlow === wasSlow.current) return;
    wasSlow.current = isSlow;
    logger.info(isSlow ? 'Slow uploads detected' : 'Upload speed back to normal', {
      target: 'frontend::sync',
      component: 'useThroughput',
      mbps: measured.mbps === null ? null : Math.round(measured.mbps * 100) / 100,
      largeUploadBusyMs: measured.largeUploadBusyMs,
      windowMs: THROUGHPUT_WINDOW_MS,
    });
  }, [isSlow, measured]);

  return { mbps: measured.mbps, isSlow };
}
