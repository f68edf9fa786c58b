// The newest run in a sentence.

import { SourceChip } from './pieces';
import { unreadableText } from '../../state/sync/results';
import { formatCount, type RunView } from './runView';
import './LastSyncCard.css';

export function lastSyncSentence(run: RunView): string {
  const messages = run.breakdown.reduce((acc, [, m]) => acc + m, 0);
  const media = run.breakdown.reduce((acc, [, , d]) => acc + d, 0);
  const parts: string[] = [];
  if (messages > 0) parts.push(`${formatCount(messages)} ${messages === 1 ? 'message' : 'messages'}`);
  if (media > 0) parts.push(`${formatCount(media)} ${media === 1 ? 'photo or file' : 'photos and files'}`);
  const what = parts.length > 0 ? parts.join(' and ') : 'nothing new';
  const deferred = run.deferred > 0 ? ` ${formatCount(run.deferred)} media deferred to the next run.` : '';
  const unreadable = run.unreadable > 0 ? ` ${unreadableText(run.unreadable)}.` : '';
  return `Sent ${what} to your archive in ${run.duration}.${deferred}${unreadable}`;
}

export function LastSyncCard({ run, onOpen }: { run: RunView; onOpen: (id: string) => void }) {
  const ok = run.status === 'ok';
  return (
    <section className="qm-card qm-fade-up last-sync-card">
      <div className="last-sync-card__row">
        <div className="last-sync-card__words">
          <div className="qm-mono last-sync-card__eyebrow">Last sync</div>
          <div className="qm-serif last-sync-card__when">{run.when}</div>
          <p data-testid="last-sync-sentence" className="last-sync-card__sentence">
            {lastSyncSentence(run)}
          </p>
          <div className="last-sync-card__chips">
            {run.sources.map((id, i) => (
              <SourceChip key={`${id}-${i}`} id={id} />
            ))}
            <span className={ok ? 'qm-chip last-sync-card__state' : 'qm-chip last-sync-card__state last-sync-card__state--attention'}>
              {ok ? 'Complete' : 'Needs attention'}
            </span>
          </div>
        </div>
        <button type="button" className="qm-btn qm-btn-ghost last-sync-card__open" onClick={() => onOpen(run.id)}>
          View details
        </button>
      </div>
    </section>
  );
}
