// The help centre: the guide's tiles, a search over it, one article by address, and the log export.

import { useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { ROUTES } from '../../app/routes';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { detectPlatform } from '../../core/platform';
import { articleById, helpArticlesFor, itemCount, type HelpArticle } from './articles';
import { AccentProvider } from './blocks';
import { exportLogsToFile } from './exportLogs';
import { itemKey, searchHelp } from './search';

const delay = (ms: number): CSSProperties => ({ animationDelay: `${ms}ms` });

function toggled(set: Set<string>, key: string): Set<string> {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

function without(set: Set<string>, key: string): Set<string> {
  if (!set.has(key)) return set;
  const next = new Set(set);
  next.delete(key);
  return next;
}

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
    <div
      role="button"
      tabIndex={0}
      data-testid="help-tile"
      className="qm-card qm-fade-up qm-kpi-tile"
      onClick={onOpen}
      onKeyDown={onKeyDown}
      style={{ ...delay(160 + 40 * index), borderRadius: 16, padding: 16, cursor: 'pointer', display: 'flex', flexDirection: 'column', gap: 8 }}
    >
      <span
        aria-hidden="true"
        style={{
          width: 34,
          height: 34,
          borderRadius: 10,
          background: article.iconBg,
          color: article.iconColor,
          display: 'inline-flex',
          alignItems: 'center',
          justifyContent: 'center',
        }}
      >
        <Icon name={article.icon} size={17} stroke={1.8} />
      </span>
      <div className="qm-serif" style={{ fontSize: 16, fontWeight: 500, color: 'var(--ink)' }}>
        {article.title}
      </div>
      <div style={{ fontSize: 12, lineHeight: 1.5, color: 'var(--muted)', flex: 1 }}>{article.blurb}</div>
      <div style={{ fontSize: 12, fontWeight: 600, color: article.iconColor }}>{tileFooter(article)} →</div>
    </div>
  );
}

function Chevron({ open }: { open: boolean }) {
  return (
    <span className={`help-chevron${open ? ' open' : ''}`} aria-hidden="true" style={{ display: 'inline-flex', flexShrink: 0 }}>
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
    <div className={`help-item${open ? ' open' : ''}`} style={{ marginBottom: 8 }}>
      <button type="button" className="help-item-trigger" aria-expanded={open} aria-controls={`${itemId}-body`} onClick={onToggle}>
        <span style={{ display: 'inline-flex', flexShrink: 0, marginTop: 1 }}>
          <Icon name={glyph} size={16} stroke={1.9} color={glyph === 'alert' ? 'var(--gold)' : 'var(--muted)'} />
        </span>
        <span style={{ flex: 1, fontSize: 13.5, fontWeight: 500, color: 'var(--ink)' }}>{title}</span>
        <Chevron open={open} />
      </button>
      <Collapse id={`${itemId}-body`} open={open}>
        <div style={{ padding: '0 14px 14px 42px', fontSize: 13, lineHeight: 1.65, color: 'var(--ink)' }}>{children}</div>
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

function ArticleSection({ article, index, open, onToggle, isItemOpen, onToggleItem }: SectionProps) {
  const prose: CSSProperties = { fontSize: 14, lineHeight: 1.7, color: 'var(--ink)' };
  let body: ReactNode;
  if (article.kind === 'prose') {
    body = (
      <div className="help-prose" style={prose}>
        {article.body}
      </div>
    );
  } else if (article.kind === 'troubleshoot') {
    body = (
      <>
        <div className="help-prose" style={{ ...prose, marginBottom: 12 }}>
          {article.intro}
        </div>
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
  } else {
    body = article.items.map((item, i) => {
      const key = itemKey(article.id, i);
      return (
        <HelpItem key={key} itemId={key} open={isItemOpen(key)} onToggle={() => onToggleItem(key)} glyph="info" title={item.q}>
          <div className="help-prose" style={{ fontSize: 13, lineHeight: 1.7 }}>
            {item.a}
          </div>
        </HelpItem>
      );
    });
  }

  return (
    <section
      id={article.id}
      className="help-section"
      data-testid="help-section"
      style={{
        ...delay(200 + 70 * index),
        background: 'var(--paper)',
        border: '1px solid var(--line)',
        borderRadius: 16,
        boxShadow: 'var(--shadow-soft)',
        scrollMarginTop: 90,
        marginBottom: 14,
      }}
    >
      <button
        type="button"
        className="help-section-header"
        aria-expanded={open}
        aria-controls={`${article.id}-body`}
        onClick={onToggle}
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 14,
          width: '100%',
          padding: '16px 18px',
          background: 'none',
          border: 'none',
          color: 'inherit',
          textAlign: 'left',
          cursor: 'pointer',
        }}
      >
        <span
          className="help-section-icon"
          aria-hidden="true"
          style={{
            ...delay(260 + 70 * index),
            width: 40,
            height: 40,
            flexShrink: 0,
            borderRadius: 12,
            background: article.iconBg,
            color: article.iconColor,
            display: 'inline-flex',
            alignItems: 'center',
            justifyContent: 'center',
          }}
        >
          <Icon name={article.icon} size={19} stroke={1.8} />
        </span>
        <h2 className="qm-serif" style={{ flex: 1, margin: 0, fontSize: 22, fontWeight: 500, color: 'var(--ink)', minWidth: 0 }}>
          {article.title}
        </h2>
        <Chevron open={open} />
      </button>
      <Collapse id={`${article.id}-body`} open={open}>
        <AccentProvider accent={article.iconColor}>
          <div style={{ margin: '0 18px', borderTop: '1px dashed var(--line-strong)', padding: '16px 0 18px' }}>{body}</div>
        </AccentProvider>
      </Collapse>
    </section>
  );
}

function NoMatch({ text }: { text: string }) {
  return (
    <div
      data-testid="help-no-match"
      style={{
        border: '1.5px dashed var(--line-strong)',
        background: 'var(--cream)',
        borderRadius: 14,
        padding: '18px 20px',
        fontSize: 13.5,
        lineHeight: 1.6,
        color: 'var(--muted)',
        marginBottom: 14,
      }}
    >
      No help topics match "{text}". Try a different word, or use the <b>Export logs</b> button below to send us your session.
    </div>
  );
}

function StillStuck({ index, exporting, onExport }: { index: number; exporting: boolean; onExport: () => void }) {
  return (
    <div
      className="qm-card qm-fade-up"
      style={{ ...delay(200 + 70 * index + 80), borderRadius: 16, padding: '18px 20px', display: 'flex', gap: 14, alignItems: 'flex-start', flexWrap: 'wrap', marginTop: 10 }}
    >
      <span
        aria-hidden="true"
        style={{
          width: 40,
          height: 40,
          flexShrink: 0,
          borderRadius: 12,
          background: 'var(--gold-soft)',
          color: 'var(--gold-ink)',
          display: 'inline-flex',
          alignItems: 'center',
          justifyContent: 'center',
        }}
      >
        <Icon name="download" size={19} stroke={1.9} />
      </span>
      <div style={{ flex: '1 1 260px', minWidth: 0 }}>
        <div className="qm-serif" style={{ fontSize: 17, fontWeight: 500, color: 'var(--ink)' }}>
          Still stuck?
        </div>
        <p style={{ margin: '4px 0 0', fontSize: 13, lineHeight: 1.6, color: 'var(--muted)' }}>
          Export your session logs and send them to our team — that's the fastest path to a fix. The zip contains only
          diagnostic data, never your messages or media.
        </p>
      </div>
      <button
        type="button"
        className="qm-btn qm-btn-gold"
        onClick={onExport}
        disabled={exporting}
        aria-busy={exporting}
        style={{ alignSelf: 'center', ...(exporting ? { opacity: 0.6, cursor: 'wait' } : {}) }}
      >
        <Icon name="download" size={15} stroke={2} />
        {exporting ? 'Preparing…' : 'Export logs'}
      </button>
    </div>
  );
}

export function HelpScreen() {
  const location = useLocation();
  const navigate = useNavigate();
  const toast = useToast();
  const articles = useMemo(() => helpArticlesFor(detectPlatform()), []);
  const [selected, setSelected] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const [opened, setOpened] = useState<Set<string>>(() => new Set());
  const [search, setSearch] = useState('');
  const [exporting, setExporting] = useState(false);
  const exportingNow = useRef(false);
  const scroller = useRef<HTMLDivElement>(null);

  const fragment = decodeURIComponent(location.hash.replace(/^#/, ''));
  const scrollTick = (location.state as { scrollTick?: unknown } | null)?.scrollTick;

  useEffect(() => {
    const toTop = () => {
      if (scroller.current) scroller.current.scrollTop = 0;
    };
    if (fragment === '') {
      toTop();
      return;
    }
    const article = articleById(fragment, articles);
    if (!article) return;
    setSearch('');
    setSelected(article.id);
    setCollapsed((c) => without(c, article.id));
    toTop();
  }, [fragment, scrollTick, articles]);

  const found = useMemo(() => searchHelp(articles, search), [articles, search]);
  const selectedArticle = selected === null ? undefined : articleById(selected, articles);
  const listed: HelpArticle[] | null = found ? found.articles : selectedArticle ? [selectedArticle] : null;
  const isItemOpen = (key: string) => opened.has(key) || (found?.autoOpen.has(key) ?? false);

  const select = (id: string) => {
    setSelected(id);
    setCollapsed((c) => without(c, id));
    if (scroller.current) scroller.current.scrollTop = 0;
  };

  const back = () => {
    setSelected(null);
    navigate(ROUTES.HELP);
  };

  const onExport = () => {
    if (exportingNow.current) return;
    exportingNow.current = true;
    setExporting(true);
    void exportLogsToFile(toast, 'Help').finally(() => {
      exportingNow.current = false;
      setExporting(false);
    });
  };

  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <PageHeader title="Help" subtitle="Quick-start guide for using Quillmere." onBack={selected !== null ? back : undefined} />
      <div ref={scroller} data-testid="help-scroll" className="qm-scroll" style={{ flex: 1, overflow: 'auto', position: 'relative' }}>
        <div
          aria-hidden="true"
          style={{
            position: 'absolute',
            top: 0,
            left: 0,
            right: 0,
            height: 360,
            pointerEvents: 'none',
            background: 'radial-gradient(ellipse at 50% -20%, var(--cream) 0%, transparent 70%)',
          }}
        />
        <div style={{ position: 'relative', maxWidth: 760, margin: '0 auto', padding: 'clamp(22px, 4vw, 44px) clamp(16px, 3vw, 28px) 96px' }}>
          <div className="qm-fade-up" style={{ textAlign: 'center', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12 }}>
            <span
              className="help-section-icon"
              aria-hidden="true"
              style={{
                width: 56,
                height: 56,
                borderRadius: '50%',
                background: 'var(--gold-soft)',
                color: 'var(--gold)',
                display: 'inline-flex',
                alignItems: 'center',
                justifyContent: 'center',
              }}
            >
              <Icon name="help" size={26} stroke={1.8} />
            </span>
            <h2 className="qm-serif" style={{ margin: 0, fontSize: 'clamp(26px, 3.4vw, 36px)', fontWeight: 500, letterSpacing: -0.5, color: 'var(--ink)' }}>
              How to use <em style={{ color: 'var(--gold)' }}>Quillmere.</em>
            </h2>
            <p style={{ margin: 0, maxWidth: 520, fontSize: 14, lineHeight: 1.6, color: 'var(--muted)' }}>
              A short walk through what each part of the app does and how to get the most out of every sync.
            </p>
          </div>

          <div className="help-search qm-fade-up" style={{ ...delay(60), maxWidth: 560, margin: '24px auto 26px', boxSizing: 'border-box' }}>
            <Icon name="search" size={16} stroke={1.9} color="var(--muted)" />
            <input
              type="search"
              aria-label="Search help"
              placeholder="Search help..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              style={{ flex: 1, minWidth: 0, border: 'none', outline: 'none', background: 'transparent', color: 'var(--ink)', fontSize: 14, fontFamily: 'inherit' }}
            />
            {search !== '' && (
              <button
                type="button"
                aria-label="Clear search"
                title="Clear"
                onClick={() => setSearch('')}
                style={{ background: 'none', border: 'none', padding: 2, cursor: 'pointer', color: 'var(--muted)', display: 'inline-flex' }}
              >
                <Icon name="x" size={15} stroke={2} />
              </button>
            )}
          </div>

          {listed === null ? (
            <div
              className="qm-fade-up"
              style={{ ...delay(120), display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(220px, 1fr))', gap: 14, maxWidth: 720, margin: '0 auto' }}
            >
              {articles.map((article, i) => (
                <ArticleTile key={article.id} article={article} index={i} onOpen={() => select(article.id)} />
              ))}
            </div>
          ) : (
            <div>
              {found && listed.length === 0 && <NoMatch text={search} />}
              {listed.map((article, i) => (
                <ArticleSection
                  key={article.id}
                  article={article}
                  index={i}
                  open={!collapsed.has(article.id)}
                  onToggle={() => setCollapsed((c) => toggled(c, article.id))}
                  isItemOpen={isItemOpen}
                  onToggleItem={(key) => setOpened((o) => toggled(o, key))}
                />
              ))}
            </div>
          )}

          <StillStuck index={articles.length} exporting={exporting} onExport={onExport} />
        </div>
      </div>
    </div>
  );
}
