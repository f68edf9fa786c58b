import { Icon } from '../../ui/Icon';
import './CoverageBadge.css';

export type CoverageState = 'full' | 'partial' | 'none';

const TEXTS: Record<CoverageState, string> = {
  full: 'Fully quilled',
  partial: 'Partially quilled',
  none: 'Not quilled',
};

export function CoverageBadge({ state, tooltip }: { state: CoverageState; tooltip?: string }) {
  return (
    <span data-coverage={state} title={tooltip} className="coverage-badge">
      {state === 'full' ? (
        <Icon name="check" size={10} stroke={2.4} />
      ) : (
        <span
          aria-hidden="true"
          className={state === 'partial' ? 'coverage-badge__ring coverage-badge__ring--half' : 'coverage-badge__ring'}
        />
      )}
      {TEXTS[state]}
    </span>
  );
}
