// The pieces article bodies are made of. Each takes the accent colour of the article it sits in,
// which the article's tone class hands down as --help-accent.

import type { MouseEvent, ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../state/routes';
import { Icon } from '../../ui/Icon';
import './blocks.css';

// The glyph tiles' sizes; the glyph is half the tile.
const GLYPH_TILE = { subsection: 32, tile: 38, callout: 32, banner: 30 } as const;

function GlyphTile({ icon, kind }: { icon: string; kind: keyof typeof GLYPH_TILE }) {
  return (
    <span aria-hidden="true" className={`help-glyph help-glyph--${kind}`}>
      <Icon name={icon} size={Math.round(GLYPH_TILE[kind] * 0.5)} stroke={1.8} />
    </span>
  );
}

export function Lead({ children }: { children: ReactNode }) {
  return <p className="help-lead">{children}</p>;
}

export function HelpSection({ icon, title, children }: { icon: string; title: string; children: ReactNode }) {
  return (
    <section className="help-subsection">
      <GlyphTile icon={icon} kind="subsection" />
      <div className="help-subsection__body">
        <h3 className="help-subsection__title">{title}</h3>
        <div className="help-subsection__text">{children}</div>
      </div>
    </section>
  );
}

export interface HelpStep {
  title: ReactNode;
  text: ReactNode;
}

export function HelpSteps({ steps }: { steps: HelpStep[] }) {
  return (
    <ol className="help-steps">
      {steps.map((step, i) => (
        <li key={i} className="help-steps__step">
          {i < steps.length - 1 && <span aria-hidden="true" className="help-steps__line" />}
          <span aria-hidden="true" className="help-steps__number">
            {i + 1}
          </span>
          <div className="help-steps__body">
            <div className="help-steps__title">{step.title}</div>
            <div className="help-steps__text">{step.text}</div>
          </div>
        </li>
      ))}
    </ol>
  );
}

// The tinted boxes' colours: gold, sage and mauve as in the page's pills, teal for a reassurance,
// cream for something that needs no action.
export type TintTone = 'gold' | 'sage' | 'mauve' | 'teal' | 'cream';

// The tinted box of callouts and banners: a round glyph tile beside the text.
function TintedBox({
  icon,
  kind,
  className,
  children,
}: {
  icon: string;
  kind: 'callout' | 'banner';
  className: string;
  children: ReactNode;
}) {
  return (
    <div className={`help-tinted ${className}`}>
      <GlyphTile icon={icon} kind={kind} />
      <div className="help-tinted__text">{children}</div>
    </div>
  );
}

export function HelpCallout({ icon, title, tone, children }: { icon: string; title?: string; tone: TintTone; children: ReactNode }) {
  return (
    <TintedBox icon={icon} kind="callout" className={`help-tinted--${tone}`}>
      {title ? <div className="help-callout__title">{title}</div> : <div className="help-callout__spacer" />}
      {children}
    </TintedBox>
  );
}

// A banner as the results screen draws it: its glyph takes the banner's own colour, not the article's.
export function HelpBanner({
  icon,
  title,
  tone,
  children,
}: {
  icon: string;
  title: string;
  tone: 'sage' | 'gold' | 'cream';
  children: ReactNode;
}) {
  return (
    <TintedBox icon={icon} kind="banner" className={`help-tinted--${tone} help-banner--${tone}`}>
      <div className="help-banner__title">{title}</div>
      <div className="help-banner__text">{children}</div>
    </TintedBox>
  );
}

export function DividerLabel({ children }: { children: ReactNode }) {
  return (
    <div className="help-divider">
      <span className="help-divider__rule" />
      <span className="help-divider__label qm-mono">{children}</span>
      <span className="help-divider__rule" />
    </div>
  );
}

export function HelpTiles({ children }: { children: ReactNode }) {
  return <div className="help-tiles">{children}</div>;
}

export function HelpTile({ icon, title, children }: { icon: string; title: string; children: ReactNode }) {
  return (
    <div className="help-tile">
      <GlyphTile icon={icon} kind="tile" />
      <div className="help-tile__title">{title}</div>
      <div className="help-tile__text">{children}</div>
    </div>
  );
}

export interface Screenshot {
  src: string;
  alt: string;
}

export function ScreenshotGrid({ shots }: { shots: Screenshot[] }) {
  const odd = shots.length % 2 === 1;
  return (
    <div data-testid="screenshot-grid" className="help-shots">
      {shots.map((shot, i) => (
        <figure key={shot.src} className="help-shots__figure" data-spans-row={odd && i === shots.length - 1 ? 'true' : undefined}>
          <img className="help-shots__image" src={shot.src} alt={shot.alt} loading="lazy" />
        </figure>
      ))}
    </div>
  );
}

// A link to another article; a new tick re-applies the address even when it already names that article.
export function HelpLink({ to, children }: { to: string; children: ReactNode }) {
  const navigate = useNavigate();
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    navigate({ pathname: ROUTES.HELP, hash: to }, { state: { scrollTick: Date.now() } });
  };
  return (
    <a className="help-link" href={`#${to}`} onClick={open}>
      {children}
    </a>
  );
}

export function Para({ children }: { children: ReactNode }) {
  return <p className="help-para">{children}</p>;
}
