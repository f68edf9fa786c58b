// The help centre's index: one tile per article.

import type { CSSProperties, KeyboardEvent } from 'react';
import { Card } from '../../ui/Card';
import { Icon } from '../../ui/Icon';
import { itemCount, type HelpArticle } from './articles';
import './HelpIndex.css';

function tileFooter(article: HelpArticle): string {
  if (article.kind === 'troubleshoot') return `${itemCount(article)} fixes`;
  if (article.kind === 'faq') return `${itemCount(article)} questions`;
  return 'Open';
}

function ArticleTile({ article, index, onOpen }: { article: HelpArticle; index: number; onOpen: () => void }) {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      onOpen();
    }
  };
  return (
    <Card
      role="button"
      tabIndex={0}
      data-testid="help-tile"
      className={`qm-fade-up qm-kpi-tile help-index-tile help-tone--${article.tone}`}
      onClick={onOpen}
      onKeyDown={onKeyDown}
      // The tiles come in one after another.
      style={{ '--i': index } as CSSProperties}
    >
      <span aria-hidden="true" className="help-index-tile__icon">
        <Icon name={article.icon} size={17} stroke={1.8} />
      </span>
      <div className="help-index-tile__title qm-serif">{article.title}</div>
      <div className="help-index-tile__blurb">{article.blurb}</div>
      <div className="help-index-tile__more">{tileFooter(article)} →</div>
    </Card>
  );
}

export function HelpIndex({ articles, onOpen }: { articles: readonly HelpArticle[]; onOpen: (id: string) => void }) {
  return (
    <div className="help-index qm-fade-up">
      {articles.map((article, i) => (
        <ArticleTile key={article.id} article={article} index={i} onOpen={() => onOpen(article.id)} />
      ))}
    </div>
  );
}
