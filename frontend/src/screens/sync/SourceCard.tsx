// One source's card on the sync screen: its percentage, the current step and a row per step.

import type { SourceKey } from '../../core/wire/sync';
import { Icon, type IconName } from '../../ui/Icon';
import { countLine, currentStepTexts, runSteps, stepLine, stepPercent, stepsDone, type SourceView, type Step } from './syncView';
import './SourceCard.css';

// Each source's colour comes from its card's `data-source` in the stylesheet.
export const SOURCE_LOOKS: Record<SourceKey, { title: string; icon: IconName }> = {
  imessage: { title: 'iMessage', icon: 'message' },
  whatsapp: { title: 'WhatsApp', icon: 'whatsapp' },
  gallery: { title: 'Photos', icon: 'image' },
};

function StepRow({ row, done, current, fill }: { row: Step; done: boolean; current: boolean; fill: number }) {
  const classes = ['sync-step', current && 'sync-step--current', done && 'sync-step--done'].filter(Boolean).join(' ');
  return (
    <li data-step={row.phase} className={classes}>
      <div className="sync-step__head">
        <span className="sync-step__label">{row.label}</span>
        <span className="qm-mono sync-step__value" data-testid="step-value">
          {done ? '100%' : current ? `${fill}%` : '—'}
        </span>
      </div>
      <div
        role="progressbar"
        aria-label={row.label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={fill}
        className="sync-step__track"
      >
        <div className="sync-step__fill" style={{ width: `${fill}%` }} />
      </div>
    </li>
  );
}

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
  const steps = runSteps(list, complete ? 'complete' : view.phase, view.phasesSeen ?? []);
  const { step, position } = currentStepTexts(source, steps, complete ? 'complete' : view.phase);
  const doneSteps = stepsDone(steps, view.phase);
  const counted = countLine(source, view);
  return (
    <section className={complete ? 'qm-card sync-source-card sync-source-card--complete' : 'qm-card sync-source-card'} data-source={source}>
      <div className="sync-source-card__head">
        <span className="sync-source-card__badge">
          <Icon name={look.icon} size={12} stroke={2.2} color="#fff" />
        </span>
        <span className="qm-mono sync-source-card__title">{look.title}</span>
        <span className="qm-mono sync-source-card__percent" data-testid={`${source}-percent`}>
          {complete ? 100 : percent}%
        </span>
      </div>
      <div className="sync-source-card__step">{step.label}</div>
      <div className="sync-source-card__step-line">{stepLine(position, steps, step)}</div>
      {counted && (
        <div className="qm-mono sync-source-card__count" data-testid={`${source}-count`}>
          {counted}
        </div>
      )}
      <ol className="sync-source-card__steps">
        {steps.map((row, i) => {
          const done = complete || doneSteps[i];
          const current = !complete && view.phase === row.phase;
          const fill = done ? 100 : current ? stepPercent(view.done, view.total) : 0;
          return <StepRow key={row.phase} row={row} done={done} current={current} fill={fill} />;
        })}
      </ol>
    </section>
  );
}
