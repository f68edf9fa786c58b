// The newest run in a sentence.

import { SourceChip } from './pieces';
import { formatCount, type RunView } from './runView';

export function lastSyncSentence(run: RunView): string {
  const messages = run.breakdown.reduce((acc, [, m]) => acc + m, 0);
  const media = run.breakdown.reduce((acc, [, , d]) => acc + d, 0);
  const parts: string[] = [];
  if (messages > 0) parts.push(`${formatCount(messages)} ${messages === 1 ? 'message' : 'messages'}`);
  if (media > 0) parts.push(`${formatCount(media)} ${media === 1 ? 'photo or file' : 'photos and files'}`);
  const what = parts.length > 0 ? parts.join(' and ') : 'nothing new';
  const deferred = run.deferred > 0 ? ` ${formatCount(run.deferred)} media deferred to the next run.` : '';
  return `Sent ${what} to your archive in ${run.duration}.${deferred}`;
}

export function LastSyncCard({ run, onOpen }: { run: RunView; onOpen: (id: string) => void }) {
  const ok = run.status === 'ok';
  return (
    <section className="qm-card qm-fade-up" style={{ padding: '18px 20px', animationDelay: '40ms' }}>
      <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'flex-start', gap: 16 }}>
        <div style={{ flex: '1 1 280px', minWidth: 0 }}>
          <div className="qm-mono" style={{ fontSize: 10.5, letterSpacing: 0.8, textTransform: 'uppercase', color: 'var(--muted)' }}>
            Last sync
          </div>
          <div className="qm-serif" style={{ fontSize: 22, marginTop: 4 }}>
            {run.when}
          </div>
          <p data-testid="last-sync-sentence" style={{ margin: '6px 0 0', fontSize: 13.5, color: 'var(--muted)', lineHeight: 1.5 }}>
            {lastSyncSentence(run)}
          </p>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6, marginTop: 10 }}>
            {run.sources.map((id, i) => (
              <SourceChip key={`${id}-${i}`} id={id} />
            ))}
            <span className="qm-chip" style={{ fontSize: 11, padding: '3px 9px', background: 'var(--cream)', color: ok ? 'var(--sage)' : 'var(--mauve)' }}>
              {ok ? 'Complete' : 'Needs attention'}
            </span>
          </div>
        </div>
        <button type="button" className="qm-btn qm-btn-ghost" onClick={() => onOpen(run.id)} style={{ alignSelf: 'center' }}>
          View details
        </button>
      </div>
    </section>
  );
}
