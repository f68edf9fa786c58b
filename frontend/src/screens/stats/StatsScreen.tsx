// Where a clean sync lands: the last run source by source, a verdict for the whole run, and what
// the user may want to act on.

import type { ReactNode } from 'react';
import { NoticeStack } from '../../selection/blocks/NoticeStack';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { totalOf, type Verdict } from './stats';
import { StatsNoticeView } from './StatsNotice';
import { grouped, StatsSourceCard } from './StatsSourceCard';
import { useStatsScreen } from './useStatsScreen';
import './StatsScreen.css';

const VERDICTS: Record<Verdict, { title: string; badge: string; chip: string; chipText: string }> = {
  done: { title: 'Archive complete', badge: 'qm-sage-solid', chip: 'qm-chip', chipText: 'All set' },
  partial: { title: 'Sync partly finished', badge: 'qm-gold-solid', chip: 'qm-chip qm-chip-gold', chipText: 'Needs attention' },
  failed: { title: "Sync didn't finish", badge: 'qm-mauve-solid', chip: 'qm-chip qm-chip-mauve', chipText: "Didn't finish" },
};

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

function Headline({ verdict }: { verdict: Verdict }) {
  if (verdict === 'failed') return <h2 className="qm-serif stats-screen__headline">Your sync didn't finish</h2>;
  return (
    <h2 className="qm-serif stats-screen__headline">
      {verdict === 'done' ? 'Your data is' : 'Some of your data'}{' '}
      <em className="stats-screen__headline-gold">{verdict === 'done' ? 'safely quilled' : 'still needs attention'}</em>
    </h2>
  );
}

function Summary({ verdict, total }: { verdict: Verdict; total: number }) {
  const t = <b className="stats-screen__total">{grouped(total)}</b>;
  let line: ReactNode;
  if (verdict === 'failed') line = 'Nothing new was quilled this time. Check the card below, then try again.';
  else if (verdict === 'partial')
    line = (
      <>
        {t} {plural(total, 'item', 'items')} quilled. The cards below show what didn’t finish.
      </>
    );
  else if (total > 0)
    line = (
      <>
        {t} {plural(total, 'item', 'items')} quilled. Take a moment — they’re all yours.
      </>
    );
  else line = 'Take a moment — your data is all yours.';
  return (
    <p data-testid="stats-line" className="stats-screen__line">
      {line}
    </p>
  );
}

export function StatsScreen() {
  const { cards, verdict, notices, narrow, viewChats } = useStatsScreen();
  const look = VERDICTS[verdict];
  const single = cards.length === 1;

  return (
    <div className="stats-screen">
      <PageHeader title={look.title} />
      <div className="qm-scroll stats-screen__scroll">
        <div aria-hidden="true" className="stats-screen__glow" />
        <div className="stats-screen__column">
          <div className="qm-fade-up stats-screen__verdict">
            <span className={`${look.badge} stats-screen__badge`} data-testid="verdict-badge">
              <Icon name={verdict === 'done' ? 'check' : 'alert'} size={30} stroke={2.2} />
            </span>
            <span className={look.chip}>{look.chipText}</span>
          </div>
          <div className="qm-fade-up stats-screen__words">
            <Headline verdict={verdict} />
            <Summary verdict={verdict} total={totalOf(cards)} />
          </div>
          {cards.length > 0 && (
            <div
              data-tour="stats-summary"
              data-testid="stats-cards"
              className="stats-screen__cards"
              // The columns follow the window and the number of cards.
              style={{
                gridTemplateColumns: narrow || single ? 'minmax(0, 1fr)' : 'repeat(2, minmax(0, 1fr))',
                maxWidth: single ? 440 : 880,
              }}
            >
              {cards.map((card) => (
                <StatsSourceCard key={card.id} card={card} />
              ))}
            </div>
          )}
          {cards.length > 0 && notices.length > 0 && (
            <div data-testid="stats-notices" className="stats-screen__notices">
              <NoticeStack
                notices={notices.map((notice, i) => (
                  <StatsNoticeView key={i} notice={notice} />
                ))}
              />
            </div>
          )}
          <button type="button" data-tour="stats-view-chats" className="qm-btn qm-btn-gold qm-cta-attention" onClick={viewChats}>
            <Icon name="message" size={15} />
            {' View Chats'}
            <Icon name="arrowRight" size={15} />
          </button>
        </div>
      </div>
    </div>
  );
}
