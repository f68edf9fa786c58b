// The help centre: the guide's tiles, a search over it, one article by address, and the log export.

import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { ArticleSection } from './ArticleSection';
import { HelpIndex } from './HelpIndex';
import { StillStuck } from './StillStuck';
import { useHelpScreen } from './useHelpScreen';
import './HelpScreen.css';

function HelpHero() {
  return (
    <div className="help-hero qm-fade-up">
      <span className="help-section-icon help-hero__icon" aria-hidden="true">
        <Icon name="help" size={26} stroke={1.8} />
      </span>
      <h2 className="help-hero__title qm-serif">
        How to use <em className="help-hero__brand">Quillmere.</em>
      </h2>
      <p className="help-hero__text">A short walk through what each part of the app does and how to get the most out of every sync.</p>
    </div>
  );
}

function SearchBox({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  return (
    <div className="help-search help-screen__search qm-fade-up">
      <Icon name="search" size={16} stroke={1.9} color="var(--muted)" />
      <input
        type="search"
        className="help-screen__search-input"
        aria-label="Search help"
        placeholder="Search help..."
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {value !== '' && (
        <button type="button" className="help-screen__search-clear" aria-label="Clear search" title="Clear" onClick={() => onChange('')}>
          <Icon name="x" size={15} stroke={2} />
        </button>
      )}
    </div>
  );
}

function NoMatch({ text }: { text: string }) {
  return (
    <div data-testid="help-no-match" className="help-no-match">
      No help topics match "{text}". Try a different word, or use the <b>Export logs</b> button below to send us your session.
    </div>
  );
}

export function HelpScreen() {
  const { scroller, search, setSearch, listed, noMatch, showingArticle, select, back, articles, exporting, exportLogs, ...sections } =
    useHelpScreen();
  return (
    <div className="help-screen">
      <PageHeader title="Help" subtitle="Quick-start guide for using Quillmere." onBack={showingArticle ? back : undefined} />
      <div ref={scroller} data-testid="help-scroll" className="help-screen__scroll qm-scroll">
        <div aria-hidden="true" className="help-screen__glow" />
        <div className="help-screen__column">
          <HelpHero />
          <SearchBox value={search} onChange={setSearch} />
          {listed === null ? (
            <HelpIndex articles={articles} onOpen={select} />
          ) : (
            <div>
              {noMatch && <NoMatch text={search} />}
              {listed.map((article, i) => (
                <ArticleSection
                  key={article.id}
                  article={article}
                  index={i}
                  open={sections.isOpen(article.id)}
                  onToggle={() => sections.toggleSection(article.id)}
                  isItemOpen={sections.isItemOpen}
                  onToggleItem={sections.toggleItem}
                />
              ))}
            </div>
          )}
          <StillStuck index={articles.length} exporting={exporting} onExport={exportLogs} />
        </div>
      </div>
    </div>
  );
}
