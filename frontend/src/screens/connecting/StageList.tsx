import { BACKUP_STAGES, stageStatus } from './backupStages';
import { Icon } from '../../ui/Icon';
import { TypingText } from './TypingText';

export function StageList({ percent, line, lastShown }: { percent: number; line: string; lastShown: string[] }) {
  const listed = BACKUP_STAGES.map((s, i) => ({ ...s, i, status: stageStatus(i, percent) })).filter((s) => s.status !== 'upcoming');
  return (
    <ol data-testid="stage-list" className="stage-list">
      {listed.map((s) => (
        <li key={s.label} data-stage={s.label} data-status={s.status} className="stage-list__item">
          <span className="stage-list__mark">{s.status === 'complete' && <Icon name="check" size={12} stroke={3} color="#fff" />}</span>
          <span className="stage-list__text">
            {s.status === 'current' ? (
              <>
                <TypingText text={line} cycle={false} />
                <span className="qm-caret-blink stage-list__caret">|</span>
              </>
            ) : (
              lastShown[s.i] || s.label
            )}
          </span>
        </li>
      ))}
    </ol>
  );
}
