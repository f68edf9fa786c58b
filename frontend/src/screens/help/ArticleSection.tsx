// One article as a folding section: the prose, or the fixes and questions as folding items.

import type { CSSProperties, ReactNode } from 'react';
import { Icon } from '../../ui/Icon';
import type { HelpArticle } from './articles';
import { itemKey } from './search';
import './ArticleSection.css';

function Chevron({ open }: { open: boolean }) {
  return (
    <span className={`help-chevron${open ? ' open' : ''}`} aria-hidden="true">
      <Icon name="chevronDown" size={16} stroke={2} />
    </span>
  );
}

function Collapse({ id, open, children }: { id: string; open: boolean; children: ReactNode }) {
  return (
    <div id={id} className={`help-collapse${open ? ' open' : ''}`} inert={!open}>
      <div className="help-collapse-inner">{children}</div>
    </div>
  );
}

interface ItemProps {
  itemId: string;
  open: boolean;
  onToggle: () => void;
  glyph: 'alert' | 'info';
  title: string;
  children: ReactNode;
}

function HelpItem({ itemId, open, onToggle, glyph, title, children }: ItemProps) {
  return (
    <div className={`help-item${open ? ' open' : ''}`}>
      <button type="button" className="help-item-trigger" aria-expanded={open} aria-controls={`${itemId}-body`} onClick={onToggle}>
        <span className="help-item__glyph">
          <Icon name={glyph} size={16} stroke={1.9} color={glyph === 'alert' ? 'var(--gold)' : 'var(--muted)'} />
        </span>
        <span className="help-item__title">{title}</span>
        <Chevron open={open} />
      </button>
      <Collapse id={`${itemId}-body`} open={open}>
        <div className="help-item__body">{children}</div>
      </Collapse>
    </div>
  );
}

interface SectionProps {
  article: HelpArticle;
  index: number;
  open: boolean;
  onToggle: () => void;
  isItemOpen: (key: string) => boolean;
  onToggleItem: (key: string) => void;
}

function ArticleBody({ article, isItemOpen, onToggleItem }: Pick<SectionProps, 'article' | 'isItemOpen' | 'onToggleItem'>) {
  if (article.kind === 'prose') return <div className="help-prose">{article.body}</div>;
  if (article.kind === 'troubleshoot') {
    return (
      <>
        <div className="help-prose help-prose--intro">{article.intro}</div>
        {article.items.map((item, i) => {
          const key = itemKey(article.id, i);
          return (
            <HelpItem key={key} itemId={key} open={isItemOpen(key)} onToggle={() => onToggleItem(key)} glyph="alert" title={item.symptom}>
              {item.fix}
            </HelpItem>
          );
        })}
      </>
    );
  }
  return article.items.map((item, i) => {
    const key = itemKey(article.id, i);
    return (
      <HelpItem key={key} itemId={key} open={isItemOpen(key)} onToggle={() => onToggleItem(key)} glyph="info" title={item.q}>
        <div className="help-prose help-prose--answer">{item.a}</div>
      </HelpItem>
    );
  });
}

export function ArticleSection({ article, index, open, onToggle, isItemOpen, onToggleItem }: SectionProps) {
  return (
    <section
      id={article.id}
      className={`help-section help-article help-tone--${article.tone}`}
      data-testid="help-section"
      // The sections come in one after another.
      style={{ '--i': index } as CSSProperties}
    >
      <button
        type="button"
        className="help-section-header help-article__header"
        aria-expanded={open}
        aria-controls={`${article.id}-body`}
        onClick={onToggle}
      >
        <span className="help-section-icon help-article__icon" aria-hidden="true">
          <Icon name={article.icon} size={19} stroke={1.8} />
        </span>
        <h2 className="help-article__title qm-serif">{article.title}</h2>
        <Chevron open={open} />
      </button>
      <Collapse id={`${article.id}-body`} open={open}>
        <div className="help-article__body">
          <ArticleBody article={article} isItemOpen={isItemOpen} onToggleItem={onToggleItem} />
        </div>
      </Collapse>
    </section>
  );
}
