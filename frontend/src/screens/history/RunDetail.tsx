// One run of the history in full: what it brought, how it split across the sources, what waits.

import type { CSSProperties } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../app/routes';
import { describeSyncFailure } from '../../state/sync/describeSyncFailure';
import { PageHeader } from '../../ui/PageHeader';
import { CountUp, CountUpStat, SourceChip, ToneDot } from './pieces';
import { formatCount, sourceTone, type RunView } from './runView';
import { percentShares } from './shares';

export function explainRunError(label: string, text: string): string {
  if (text.trim().toLowerCase() === 'cancelled') return `${label}: Cancelled — nothing more was uploaded.`;
  return `${label}: ${describeSyncFailure(text, label === 'Photos' ? 'photos' : 'messages')}`;
}

const sectionLabel: CSSProperties = {
  fontSize: 10.5,
  letterSpacing: 0.8,
  textTransform: 'uppercase',
  color: 'var(--muted)',
  fontWeight: 500,
};

export function RunDetail({ run, onBack }: { run: RunView; onBack: () => void }) {
  const navigate = useNavigate();
  const messages = run.breakdown.reduce((acc, [, m]) => acc + m, 0);
  const media = run.breakdown.reduce((acc, [, , d]) => acc + d, 0);
  const whole = messages + media || 1;
  const shares = percentShares(run.breakdown.map(([, m, d]) => m + d));
  const meta = [run.when, run.mode, run.duration, ...(run.range ? [run.range] : [])].join(' · ');
  const statusChip =
    run.status === 'ok' ? (
      <span className="qm-chip">✓ Completed</span>
    ) : (
      <span className="qm-chip qm-chip-gold">
        {run.deferred > 0 ? `! ${formatCount(run.deferred)} media waiting to retry` : '! Needs attention'}
      </span>
    );

  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column', minHeight: 0 }}>
      <PageHeader title="This sync" onBack={onBack} />
      <div className="qm-scroll" style={{ flex: 1, overflow: 'auto', minHeight: 0 }}>
        <div
          style={{
            maxWidth: 900,
            margin: '0 auto',
            padding: 'clamp(16px, 2.4vw, 28px) clamp(14px, 3vw, 36px)',
            display: 'flex',
            flexDirection: 'column',
            gap: 16,
            boxSizing: 'border-box',
          }}
        >
          <div className="qm-fade-up" style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
            <div>{statusChip}</div>
            <div data-testid="run-detail-meta" style={{ fontSize: 12.5, color: 'var(--muted)' }}>
              {meta}
            </div>
            <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
              {run.sources.map((id, i) => (
                <SourceChip key={`${id}-${i}`} id={id} />
              ))}
            </div>
          </div>

          <section className="qm-card qm-fade-up" style={{ padding: '20px 22px', animationDelay: '60ms' }}>
            <div style={sectionLabel}>New this run</div>
            <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'baseline', gap: '4px 26px', marginTop: 6 }}>
              {(
                [
                  [messages, 'messages'],
                  [media, 'media'],
                ] as const
              ).map(([value, word]) => (
                <span key={word} style={{ display: 'inline-flex', alignItems: 'baseline', gap: 8 }}>
                  <span className="qm-serif" style={{ fontSize: 44, color: 'var(--sage)', lineHeight: 1.1, fontVariantNumeric: 'tabular-nums' }}>
                    +<CountUp value={value} />
                  </span>
                  <span style={{ fontSize: 20, color: 'var(--muted)' }}>{word}</span>
                </span>
              ))}
            </div>
            <div style={{ fontSize: 13, color: 'var(--muted)', marginTop: 2 }}>sent to your archive</div>
            <div
              style={{
                display: 'grid',
                gridTemplateColumns: 'repeat(auto-fit, minmax(120px, 1fr))',
                gap: 14,
                marginTop: 16,
                paddingTop: 14,
                borderTop: '1px dashed var(--line-strong)',
              }}
            >
              <CountUpStat value={run.total} label="Found this run" />
              <CountUpStat value={run.skipped} label="Duplicates skipped" />
              <CountUpStat value={run.deferred} label="Deferred to retry" color={run.deferred > 0 ? 'var(--gold-ink)' : undefined} />
            </div>
          </section>

          {run.breakdown.length > 1 && (
            <section className="qm-card qm-fade-up" style={{ padding: '18px 22px', animationDelay: '220ms' }}>
              <h3 style={{ ...sectionLabel, margin: 0 }}>How this run was quilled</h3>
              <div
                className="qm-comp-bar"
                style={{ display: 'flex', height: 18, borderRadius: 999, overflow: 'hidden', background: 'var(--mist-dark)', marginTop: 12 }}
              >
                {run.breakdown.map(([label, m, d], i) => (
                  <span
                    key={i}
                    className="qm-comp-seg"
                    title={`${label} · +${formatCount(m)} messages · +${formatCount(d)} media · ${shares[i]}% of this run`}
                    style={{ width: `${((m + d) / whole) * 100}%`, background: `var(--${sourceTone(label)})` }}
                  />
                ))}
              </div>
              <div style={{ display: 'flex', flexDirection: 'column', gap: 6, marginTop: 12 }}>
                {run.breakdown.map(([label, m, d], i) => (
                  <div key={i} data-testid="share-legend" style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 12.5, color: 'var(--muted)' }}>
                    <ToneDot tone={sourceTone(label)} />
                    <span style={{ color: 'var(--ink)', minWidth: 70 }}>{label}</span>
                    <b style={{ color: 'var(--ink)' }}>+{formatCount(m)}</b> msg <b style={{ color: 'var(--ink)' }}>+{formatCount(d)}</b> media · {shares[i]}%
                  </div>
                ))}
              </div>
            </section>
          )}

          <section className="qm-fade-up" style={{ animationDelay: '260ms' }}>
            <h3 style={{ ...sectionLabel, margin: '0 0 10px' }}>Per source</h3>
            <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(200px, 1fr))', gap: 14 }}>
              {run.breakdown.map(([label, m, d], i) => {
                const tone = sourceTone(label);
                return (
                  <div
                    key={i}
                    data-testid="source-tile"
                    className="qm-card qm-kpi-tile qm-fade-up"
                    style={{ padding: '14px 16px', animationDelay: `${260 + 60 * i}ms` }}
                  >
                    <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 8 }}>
                      <SourceChip id={run.sources[i]} />
                      <span style={{ fontSize: 12, color: 'var(--muted)' }}>{shares[i]}% of this run</span>
                    </div>
                    <div style={{ display: 'flex', height: 12, borderRadius: 999, overflow: 'hidden', background: 'var(--mist-dark)', margin: '12px 0 10px' }}>
                      <span style={{ width: `${(m / whole) * 100}%`, background: `var(--${tone})` }} />
                      <span style={{ width: `${(d / whole) * 100}%`, background: m > 0 ? `var(--${tone}-soft)` : `var(--${tone})` }} />
                    </div>
                    <div style={{ display: 'flex', gap: 14, fontSize: 13 }}>
                      {label !== 'Photos' && <span>+{formatCount(m)} messages</span>}
                      <span>+{formatCount(d)} media</span>
                    </div>
                  </div>
                );
              })}
            </div>
          </section>

          {run.errors.length > 0 && (
            <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
              {run.errors.map(([label, text], i) => (
                <p key={i} data-testid="run-error" style={{ margin: 0, fontSize: 13, color: 'var(--gold-ink)', lineHeight: 1.5 }}>
                  {explainRunError(label, text)}
                </p>
              ))}
            </div>
          )}

          <section
            className="qm-fade-up"
            data-testid="plain-words"
            style={{ background: 'var(--cream)', border: '1px solid var(--line)', borderRadius: 18, padding: '16px 20px', fontSize: 13.5, lineHeight: 1.6, animationDelay: '380ms' }}
          >
            <div style={{ ...sectionLabel, marginBottom: 6 }}>In plain words</div>
            This run sent <b>{formatCount(messages)}</b> messages and <b>{formatCount(media)}</b> media files to your archive.
            {run.skipped > 0 && (
              <>
                {' '}
                <b>{formatCount(run.skipped)}</b> items were already quilled, so they were skipped — nothing is ever sent twice.
              </>
            )}
            {run.deferred > 0 && (
              <span style={{ color: 'var(--gold-ink)' }}>
                {' '}
                {formatCount(run.deferred)} media files couldn't come through this time — they'll retry automatically on your next sync.
              </span>
            )}
          </section>

          <div className="qm-fade-up" style={{ display: 'flex', flexWrap: 'wrap', gap: 10, animationDelay: '440ms' }}>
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
