// One source's card on the sync screen: its percentage, the current step and a row per step.

import type { SourceKey } from '../../state/sync/types';
import { Icon, type IconName } from '../../ui/Icon';
import { currentStepTexts, stepLine, stepPercent, stepsDone, type SourceView, type Step } from './syncView';

export const SOURCE_LOOKS: Record<SourceKey, { title: string; icon: IconName; accent: string }> = {
  imessage: { title: 'iMessage', icon: 'message', accent: 'var(--sage)' },
  whatsapp: { title: 'WhatsApp', icon: 'whatsapp', accent: 'var(--mauve)' },
  gallery: { title: 'Photos', icon: 'image', accent: 'var(--gold)' },
};

export function SourceCard({
  source,
  view,
  list,
  percent,
  complete,
}: {
  source: SourceKey;
  view: SourceView;
  list: Step[];
  percent: number;
  complete: boolean;
}) {
  const look = SOURCE_LOOKS[source];
  const { step, position } = currentStepTexts(source, list, complete ? 'complete' : view.phase);
  const doneSteps = stepsDone(list, view.phase);
  return (
    <section className="qm-card" data-source={source} style={{ padding: '14px 16px', boxSizing: 'border-box' }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <span
          style={{
            width: 22,
            height: 22,
            borderRadius: '50%',
            background: look.accent,
            display: 'inline-flex',
            alignItems: 'center',
            justifyContent: 'center',
            flexShrink: 0,
          }}
        >
          <Icon name={look.icon} size={12} stroke={2.2} color="#fff" />
        </span>
        <span className="qm-mono" style={{ fontSize: 10, letterSpacing: 1, textTransform: 'uppercase', color: 'var(--muted)', flex: 1 }}>
          {look.title}
        </span>
        <span className="qm-mono" data-testid={`${source}-percent`} style={{ fontWeight: 700, fontSize: 13, color: complete ? 'var(--sage)' : look.accent }}>
          {complete ? 100 : percent}%
        </span>
      </div>
      <div style={{ marginTop: 10, fontSize: 14, fontWeight: 600, color: 'var(--ink)' }}>{step.label}</div>
      <div style={{ marginTop: 2, fontSize: 12, color: 'var(--muted)' }}>
        {stepLine(position, list, step)}
      </div>
      <ol style={{ listStyle: 'none', margin: '12px 0 0', padding: 0, display: 'flex', flexDirection: 'column', gap: 9 }}>
        {list.map((row, i) => {
          const done = complete || doneSteps[i];
          const current = !complete && view.phase === row.phase;
          const fill = done ? 100 : current ? stepPercent(view.done, view.total) : 0;
          return (
            <li key={row.phase} data-step={row.phase}>
              <div style={{ display: 'flex', justifyContent: 'space-between', gap: 8, fontSize: 12 }}>
                <span style={{ fontWeight: current ? 600 : 400, color: current || done ? 'var(--ink)' : 'var(--muted)' }}>{row.label}</span>
                <span className="qm-mono" data-testid="step-value" style={{ fontSize: 11, color: current || done ? 'var(--ink)' : 'var(--muted)' }}>
                  {done ? '100%' : current ? `${fill}%` : '—'}
                </span>
              </div>
              <div
                role="progressbar"
                aria-label={row.label}
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={fill}
                style={{
                  marginTop: 5,
                  height: 3,
                  borderRadius: 999,
                  overflow: 'hidden',
                  background: done || current ? 'var(--line-strong)' : 'var(--mist-dark)',
                }}
              >
                <div
                  style={{
                    width: `${fill}%`,
                    height: '100%',
                    borderRadius: 999,
                    background: done ? 'var(--sage)' : look.accent,
                    transition: 'width 300ms ease',
                  }}
                />
              </div>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
