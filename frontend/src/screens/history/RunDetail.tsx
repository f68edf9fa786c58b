// One run of the history in full: what it brought, how it split across the sources, what waits.

import type { CSSProperties } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../state/routes';
import { describeSyncFailure } from '../../state/sync/describeSyncFailure';
import { unreadableText } from '../../state/sync/results';
import { PageHeader } from '../../ui/PageHeader';
import { CountUp, CountUpStat, SourceChip, ToneDot, toneClass } from './pieces';
import { formatCount, sourceLabel, sourceTone, type RunView } from './runView';
import { percentShares } from './shares';
import './RunDetail.css';

const PHOTOS = sourceLabel('gallery');

export function explainRunError(label: string, text: string): string {
  if (text.trim().toLowerCase() === 'cancelled') return `${label}: Cancelled — nothing more was uploaded.`;
  return `${label}: ${describeSyncFailure(text, label === 'Photos' ? 'photos' : 'messages')}`;
}

// A run's totals and each source's share of them, worked out once for every panel.
interface Totals {
  messages: number;
  media: number;
  whole: number;
  shares: number[];
}

function totalsOf(run: RunView): Totals {
  const messages = run.breakdown.reduce((acc, [, m]) => acc + m, 0);
  const media = run.breakdown.reduce((acc, [, , d]) => acc + d, 0);
  return { messages, media, whole: messages + media || 1, shares: percentShares(run.breakdown.map(([, m, d]) => m + d)) };
}

const percentOf = (part: number, whole: number) => `${(part / whole) * 100}%`;

function DetailHead({ run }: { run: RunView }) {
  const meta = [run.when, run.mode, run.duration, ...(run.range ? [run.range] : [])].join(' · ');
  return (
    <div className="qm-fade-up run-detail__head">
      <div>
        {run.status === 'ok' ? (
          <span className="qm-chip">✓ Completed</span>
        ) : (
          <span className="qm-chip qm-chip-gold">
            {run.deferred > 0 ? `! ${formatCount(run.deferred)} media waiting to retry` : '! Needs attention'}
          </span>
        )}
      </div>
      <div data-testid="run-detail-meta" className="run-detail__meta">
        {meta}
      </div>
      <div className="run-detail__chips">
        {run.sources.map((id, i) => (
          <SourceChip key={`${id}-${i}`} id={id} />
        ))}
      </div>
    </div>
  );
}

function NewThisRun({ run, totals }: { run: RunView; totals: Totals }) {
  return (
    <section className="qm-card qm-fade-up run-detail__new">
      <div className="run-detail__label">New this run</div>
      <div className="run-detail__figures">
        {(
          [
            [totals.messages, 'messages'],
            [totals.media, 'media'],
          ] as const
        ).map(([value, word]) => (
          <span key={word} className="run-detail__figure">
            <span className="qm-serif run-detail__figure-value">
              +<CountUp value={value} />
            </span>
            <span className="run-detail__figure-word">{word}</span>
          </span>
        ))}
      </div>
      <div className="run-detail__sent">sent to your archive</div>
      <div className="run-detail__stats">
        <CountUpStat value={run.total} label="Found this run" />
        <CountUpStat value={run.skipped} label="Duplicates skipped" />
        <CountUpStat value={run.deferred} label="Deferred to retry" tone={run.deferred > 0 ? 'gold' : undefined} />
      </div>
    </section>
  );
}

function RunShares({ run, totals }: { run: RunView; totals: Totals }) {
  const { shares, whole } = totals;
  return (
    <section className="qm-card qm-fade-up run-detail__shares">
      <h3 className="run-detail__label">How this run was quilled</h3>
      <div className="qm-comp-bar run-detail__comp-bar">
        {run.breakdown.map(([label, m, d], i) => (
          <span
            key={i}
            className={`qm-comp-seg run-detail__seg ${toneClass(sourceTone(label))}`}
            title={`${label} · ${label === PHOTOS ? `+${formatCount(d)} photos` : `+${formatCount(m)} messages · +${formatCount(d)} media`} · ${shares[i]}% of this run`}
            style={{ width: percentOf(m + d, whole) }}
          />
        ))}
      </div>
      <div className="run-detail__legend">
        {run.breakdown.map(([label, m, d], i) => (
          <div key={i} data-testid="share-legend" className="run-detail__legend-row">
            <ToneDot tone={sourceTone(label)} />
            <span className="run-detail__legend-label">{label}</span>
            {/* Photos send no messages: their figure is the photos sent. */}
            {label === PHOTOS ? (
              <>
                <b className="run-detail__legend-figure">+{formatCount(d)}</b> photos · {shares[i]}%
              </>
            ) : (
              <>
                <b className="run-detail__legend-figure">+{formatCount(m)}</b> msg{' '}
                <b className="run-detail__legend-figure">+{formatCount(d)}</b> media · {shares[i]}%
              </>
            )}
          </div>
        ))}
      </div>
    </section>
  );
}

function PerSource({ run, totals }: { run: RunView; totals: Totals }) {
  return (
    <section className="qm-fade-up run-detail__per-source">
      <h3 className="run-detail__label run-detail__label--above">Per source</h3>
      <div className="run-detail__tiles">
        {run.breakdown.map(([label, m, d], i) => (
          <div
            key={i}
            data-testid="source-tile"
            className={`qm-card qm-kpi-tile qm-fade-up run-detail__tile ${toneClass(sourceTone(label))}`}
            // Each tile enters after the one before it; its bar splits its share of the run.
            style={{ '--tile': i, '--messages': percentOf(m, totals.whole), '--media': percentOf(d, totals.whole) } as CSSProperties}
          >
            <div className="run-detail__tile-head">
              <SourceChip id={run.sources[i]} />
              <span className="run-detail__tile-share">{totals.shares[i]}% of this run</span>
            </div>
            <div className={m > 0 ? 'run-detail__tile-bar' : 'run-detail__tile-bar run-detail__tile-bar--media-only'}>
              <span className="run-detail__tile-messages" />
              <span className="run-detail__tile-media" />
            </div>
            <div className="run-detail__tile-figures">
              {label !== 'Photos' && <span>+{formatCount(m)} messages</span>}
              <span>+{formatCount(d)} media</span>
            </div>
            {(run.notes[i]?.length ?? 0) > 0 && (
              <ul className="run-detail__tile-notes" data-testid="source-notes">
                {run.notes[i].map((note) => (
                  <li key={note}>{note}</li>
                ))}
              </ul>
            )}
          </div>
        ))}
      </div>
    </section>
  );
}

function PlainWords({ run, totals }: { run: RunView; totals: Totals }) {
  return (
    <section className="qm-fade-up run-detail__plain" data-testid="plain-words">
      <div className="run-detail__label run-detail__label--plain">In plain words</div>
      This run sent <b>{formatCount(totals.messages)}</b> messages and <b>{formatCount(totals.media)}</b> media files to your archive.
      {run.skipped > 0 && (
        <>
          {' '}
          <b>{formatCount(run.skipped)}</b> items were already quilled, so they were skipped — nothing is ever sent twice.
        </>
      )}
      {run.deferred > 0 && (
        <span className="run-detail__deferred">
          {' '}
          {formatCount(run.deferred)} media files couldn't come through this time — they'll retry automatically on your next sync.
        </span>
      )}
      {run.unreadable > 0 && (
        <span className="run-detail__deferred" data-testid="run-unreadable">
          {' '}
          {unreadableText(run.unreadable)} from the backup, so they were not sent.
        </span>
      )}
    </section>
  );
}

export function RunDetail({ run, onBack }: { run: RunView; onBack: () => void }) {
  const navigate = useNavigate();
  const totals = totalsOf(run);
  return (
    <div className="run-detail">
      <PageHeader title="This sync" onBack={onBack} />
      <div className="qm-scroll run-detail__scroll">
        <div className="run-detail__column">
          <DetailHead run={run} />
          <NewThisRun run={run} totals={totals} />
          {run.breakdown.length > 1 && <RunShares run={run} totals={totals} />}
          <PerSource run={run} totals={totals} />
          {run.errors.length > 0 && (
            <div className="run-detail__errors">
              {run.errors.map(([label, text], i) => (
                <p key={i} data-testid="run-error" className="run-detail__error">
                  {explainRunError(label, text)}
                </p>
              ))}
            </div>
          )}
          <PlainWords run={run} totals={totals} />
          <div className="qm-fade-up run-detail__actions">
            <button type="button" className="qm-btn qm-btn-gold" onClick={() => navigate(ROUTES.DISCOVERY)}>
              Sync again →
            </button>
            <button type="button" className="qm-btn qm-btn-ghost" onClick={onBack}>
              Back to history
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
