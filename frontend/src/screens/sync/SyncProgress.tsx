// The sync screen's main column: threads into a ring with the overall percentage, a counter, the
// current status, the pace and time left once it can be told, a calm rotating line and, when uploads
// crawl, their speed.

import { useEffect, useState, type ReactNode } from 'react';
import type { MessageSummary } from '../../state/sync/progressRules';
import type { Throughput } from '../../state/sync/useThroughput';
import { shuffled } from '../connecting/backupStages';
import { SyncPicture } from './SyncPicture';
import { CALM_LINES, LINE_ROTATE_MS, SLOW_LINES, stageWords, uploadSpeedText } from './syncView';
import type { SyncRun } from './useSyncRun';
import { paceText, useTimeLeft } from './useTimeLeft';

function useRotatingLine(slow: boolean, starting: boolean): string {
  const deal = (isSlow: boolean) => ({ slow: isSlow, lines: shuffled(isSlow ? SLOW_LINES : CALM_LINES), index: 0 });
  const [rotation, setRotation] = useState(() => deal(slow));
  // Slow uploads bring their own lines, dealt afresh each time they start or end.
  let current = rotation;
  if (rotation.slow !== slow) {
    current = deal(slow);
    setRotation(current);
  }
  useEffect(() => {
    if (starting) return;
    const timer = setInterval(() => setRotation((r) => ({ ...r, index: (r.index + 1) % r.lines.length })), LINE_ROTATE_MS);
    return () => clearInterval(timer);
  }, [starting, slow]);
  return current.lines[current.index];
}

const num = (n: number) => <em>{n.toLocaleString()}</em>;

function counter(sync: SyncRun): ReactNode {
  const { run, views } = sync;
  const R = run.summary;
  if (run.stage === 'all_complete' && R !== null) {
    const messages = R.imessage.messagesSynced + R.whatsapp.messagesSynced;
    const photos = R.gallery.attempted && R.gallery.mediaSynced > 0 ? R.gallery.mediaSynced : 0;
    return (
      <>
        {num(messages)} messages{photos > 0 && <> · {num(photos)} photos</>} synced
      </>
    );
  }
  if (run.currentSource === 'gallery') {
    const g = views.gallery;
    return (
      <>
        {num(g.done)}
        {g.total > 0 && <> / {num(g.total)}</>} photos
      </>
    );
  }
  const v = run.currentSource === 'whatsapp' ? views.whatsapp : views.imessage;
  const summary = v.summary as MessageSummary | null;
  const m = summary && summary.messages > 0 ? summary.messages : v.done;
  const counting = (v.phase === 'uploading_messages' || v.phase === 'backfill_messages') && v.total > 0;
  return (
    <>
      {num(m)}
      {counting && <> / {num(v.total)}</>} messages
    </>
  );
}

function statusLine(sync: SyncRun): string {
  const source = sync.run.currentSource;
  if (source === null) return (sync.run.message || 'Getting ready').toUpperCase();
  const words = stageWords(source, sync.views[source]);
  if (words) return words;
  return { imessage: 'PREPARING IMESSAGE…', whatsapp: 'PREPARING WHATSAPP…', gallery: 'PREPARING GALLERY…' }[source];
}

export function SyncProgress({ sync, caption, throughput }: { sync: SyncRun; caption: string; throughput: Throughput }) {
  const starting = sync.flags.starting;
  const line = useRotatingLine(throughput.isSlow, starting);
  const pace = useTimeLeft();
  const showPace = pace !== null && sync.flags.running && !starting;
  return (
    <div data-tour="syncing-progress" className="sync-screen__progress">
      <SyncPicture sources={sync.request.sources} percent={sync.overall} caption={caption} starting={starting} />
      <div className="qm-serif sync-screen__counter" data-testid="sync-counter">
        {counter(sync)}
      </div>
      <div className="qm-mono sync-screen__status" data-testid="sync-status">
        {statusLine(sync)}
      </div>
      {showPace && (
        <div className="qm-mono sync-screen__pace" data-testid="sync-pace">
          {paceText(pace)}
        </div>
      )}
      <div className="qm-serif sync-screen__line" aria-live="polite">
        <span key={starting ? 'starting' : line} className="qm-fade-up sync-screen__line-text">
          {starting ? 'Getting ready to quill your archive…' : line}
        </span>
      </div>
      {throughput.isSlow && throughput.mbps !== null && (
        <div className="qm-mono sync-screen__speed">Upload speed · {uploadSpeedText(throughput.mbps)} ↑</div>
      )}
      <p className="sync-screen__reassure">
        This can take a few minutes — you can keep this window open and step away. Your messages are being quilled securely.
      </p>
    </div>
  );
}
