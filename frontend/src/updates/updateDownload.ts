// One download of an update under a watchdog: it fails when no event came for a minute, and when the
// dialog's Cancel asks for it. The download's own late events are ignored once it was given up.

import type { DownloadEvent, UpdateHandle } from '../core/bridge';
import { logger } from '../core/logger';

export const UPDATE_DOWNLOAD_TIMEOUT_MS = 1_200_000;
export const UPDATE_STALL_LIMIT_MS = 60_000;
export const UPDATE_STALL_POLL_MS = 5_000;
export const STALLED_TEXT = 'The download stalled. Check your connection and try again.';

export const UPDATE_LOG = { target: 'frontend::ui', component: 'Sidebar' } as const;

// The watchdog fails with this reason when the download is cancelled.
export const CANCELLED = Symbol('cancelled');

export interface DownloadOutcome {
  // null when the download finished
  failure: { reason: unknown } | null;
  bytes: number;
  seconds: number;
  // settles once the download itself has stopped, whatever became of it
  settled: Promise<unknown>;
}

export async function watchedDownload(
  handle: UpdateHandle,
  onPercent: (percent: number) => void,
  onCancel: (cancel: (() => void) | null) => void,
): Promise<DownloadOutcome> {
  const startedAt = Date.now();
  let lastEventAt = startedAt;
  let length = 0;
  let received = 0;
  let abandoned = false;
  const seconds = () => Math.round((Date.now() - startedAt) / 1000);

  let watch: ReturnType<typeof setInterval> | undefined;
  const watchdog = new Promise<never>((_, fail) => {
    onCancel(() => fail(CANCELLED));
    watch = setInterval(() => {
      if (Date.now() - lastEventAt > UPDATE_STALL_LIMIT_MS) fail(STALLED_TEXT);
    }, UPDATE_STALL_POLL_MS);
  });

  const onEvent = (event: DownloadEvent) => {
    if (abandoned) return;
    lastEventAt = Date.now();
    if (event.event === 'Started') {
      length = typeof event.contentLength === 'number' && event.contentLength > 0 ? event.contentLength : 0;
      received = 0;
      logger.info('update download started', { ...UPDATE_LOG, sizeBytes: length > 0 ? length : null });
    } else if (event.event === 'Progress') {
      received += Number(event.chunkLength) || 0;
      if (length > 0) onPercent(Math.min(100, Math.round((received / length) * 100)));
    } else if (event.event === 'Finished') {
      onPercent(100);
      logger.info('update download finished', { ...UPDATE_LOG, bytes: received, seconds: seconds() });
    }
  };

  const download = handle.download(onEvent, { timeout: UPDATE_DOWNLOAD_TIMEOUT_MS });
  let failure: { reason: unknown } | null = null;
  try {
    await Promise.race([download, watchdog]);
  } catch (reason) {
    failure = { reason };
    abandoned = true;
  } finally {
    clearInterval(watch);
    onCancel(null);
  }
  return { failure, bytes: received, seconds: seconds(), settled: download.catch(() => {}) };
}

export const closeQuietly = (handle: UpdateHandle | null | undefined) => {
  handle?.close().catch(() => {});
};
