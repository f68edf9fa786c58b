// The pieces article bodies are made of. Each takes the accent colour of the article it sits in.

import { createContext, useContext, type CSSProperties, type MouseEvent, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../app/routes';
import { Icon } from '../../ui/Icon';

const AccentContext = createContext<string>('var(--gold)');

export function AccentProvider({ accent, children }: { accent: string; children: ReactNode }) {
  return <AccentContext.Provider value={accent}>{children}</AccentContext.Provider>;
}

const useAccent = () => useContext(AccentContext);

const tint = (accent: string, percent: number) => `color-mix(in srgb, ${accent} ${percent}%, transparent)`;

function GlyphTile({ icon, size, radius, background, color }: { icon: string; size: number; radius: number | string; background: string; color: string }) {
  return (
    <span
      aria-hidden="true"
      style={{
        width: size,
        height: size,
        flexShrink: 0,
        borderRadius: radius,
        background,
        color,
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
      }}
    >
      <Icon name={icon} size={Math.round(size * 0.5)} stroke={1.8} />
    </span>
  );
}

export function Lead({ children }: { children: ReactNode }) {
  return <p style={{ fontStyle: 'italic', fontSize: 14, color: 'var(--muted)', margin: '0 0 18px' }}>{children}</p>;
}

export function HelpSection({ icon, title, children }: { icon: string; title: string; children: ReactNode }) {
  const accent = useAccent();
  return (
    <section style={{ display: 'flex', gap: 14, alignItems: 'flex-start', margin: '0 0 20px' }}>
      <GlyphTile icon={icon} size={32} radius={10} background={tint(accent, 14)} color={accent} />
      <div style={{ minWidth: 0, flex: 1 }}>
        <h3 style={{ margin: '5px 0 6px', fontSize: 14, fontWeight: 600, color: accent }}>{title}</h3>
        <div style={{ fontSize: 13, lineHeight: 1.6, color: 'var(--ink)' }}>{children}</div>
      </div>
    </section>
  );
}

export interface HelpStep {
  title: ReactNode;
  text: ReactNode;
}

export function HelpSteps({ steps }: { steps: HelpStep[] }) {
  const accent = useAccent();
  return (
    <ol style={{ listStyle: 'none', margin: '10px 0 4px', padding: 0 }}>
      {steps.map((step, i) => (
        <li key={i} style={{ display: 'flex', gap: 12, position: 'relative', paddingBottom: i === steps.length - 1 ? 0 : 14 }}>
          {i < steps.length - 1 && (
            <span
              aria-hidden="true"
              style={{ position: 'absolute', left: 12.25, top: 28, bottom: 2, width: 1.5, background: tint(accent, 35) }}
            />
          )}
          <span
            aria-hidden="true"
            style={{
              width: 26,
              height: 26,
              flexShrink: 0,
              borderRadius: '50%',
              background: accent,
              color: '#fff',
              fontSize: 12,
              fontWeight: 600,
              display: 'inline-flex',
              alignItems: 'center',
              justifyContent: 'center',
            }}
          >
            {i + 1}
          </span>
          <div style={{ minWidth: 0, paddingTop: 3 }}>
            <div style={{ fontSize: 13.5, fontWeight: 600, color: 'var(--ink)' }}>{step.title}</div>
            <div style={{ fontSize: 13, lineHeight: 1.6, color: 'var(--ink)', marginTop: 2 }}>{step.text}</div>
          </div>
        </li>
      ))}
    </ol>
  );
}

export interface CalloutColours {
  background: string;
  border: string;
}

export const CALLOUT = {
  gold: { background: 'var(--gold-soft)', border: 'rgba(214,169,93,0.45)' },
  sage: { background: 'var(--sage-soft, rgba(121,152,143,0.18))', border: 'rgba(121,152,143,0.45)' },
  mauve: { background: 'var(--mauve-soft, rgba(123,96,107,0.15))', border: 'rgba(123,96,107,0.45)' },
} as const satisfies Record<string, CalloutColours>;

// The tinted box of callouts and banners: a round glyph tile beside the text.
function TintedBox({ icon, tile, colours, accent, children }: { icon: string; tile: number; colours: CalloutColours; accent: string; children: ReactNode }) {
  return (
    <div
      style={{
        display: 'flex',
        gap: 12,
        alignItems: 'flex-start',
        background: colours.background,
        border: `1px solid ${colours.border}`,
        borderRadius: 14,
        padding: '12px 14px',
        margin: '0 0 14px',
      }}
    >
      <GlyphTile icon={icon} size={tile} radius="50%" background={tint(accent, 22)} color={accent} />
      <div style={{ minWidth: 0, flex: 1, fontSize: 13, lineHeight: 1.6, color: 'var(--ink)' }}>{children}</div>
    </div>
  );
}

export function HelpCallout({ icon, title, colours, children }: { icon: string; title?: string; colours: CalloutColours; children: ReactNode }) {
  const accent = useAccent();
  return (
    <TintedBox icon={icon} tile={32} colours={colours} accent={accent}>
      {title ? <div style={{ fontSize: 13.5, fontWeight: 600, color: accent, margin: '5px 0 3px' }}>{title}</div> : <div style={{ height: 6 }} />}
      {children}
    </TintedBox>
  );
}

export function DividerLabel({ children }: { children: ReactNode }) {
  const accent = useAccent();
  const rule: CSSProperties = { flex: 1, height: 1, background: 'var(--line)' };
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: 12, margin: '6px 0 14px' }}>
      <span style={rule} />
      <span className="qm-mono" style={{ fontSize: 10.5, letterSpacing: 1.4, textTransform: 'uppercase', color: accent }}>
        {children}
      </span>
      <span style={rule} />
    </div>
  );
}

export function HelpTiles({ children }: { children: ReactNode }) {
  return (
    <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(190px, 1fr))', gap: 12, margin: '0 0 20px' }}>
      {children}
    </div>
  );
}

export function HelpTile({ icon, title, children }: { icon: string; title: string; children: ReactNode }) {
  const accent = useAccent();
  return (
    <div style={{ background: 'var(--paper)', border: '1px solid var(--line)', borderRadius: 14, padding: 14, boxShadow: 'var(--shadow-soft)' }}>
      <GlyphTile icon={icon} size={38} radius={11} background={tint(accent, 14)} color={accent} />
      <div style={{ fontSize: 14, fontWeight: 600, color: 'var(--ink)', marginTop: 10 }}>{title}</div>
      <div style={{ fontSize: 12.5, lineHeight: 1.55, color: 'var(--muted)', marginTop: 4 }}>{children}</div>
    </div>
  );
}

export function HelpBanner({ icon, title, colours, accent, children }: { icon: string; title: string; colours: CalloutColours; accent?: string; children: ReactNode }) {
  const own = useAccent();
  return (
    <TintedBox icon={icon} tile={30} colours={colours} accent={accent ?? own}>
      <div style={{ fontSize: 13.5, fontWeight: 600, marginTop: 4 }}>{title}</div>
      <div style={{ marginTop: 2 }}>{children}</div>
    </TintedBox>
  );
}

export interface Screenshot {
  src: string;
  alt: string;
}

export function ScreenshotGrid({ shots }: { shots: Screenshot[] }) {
  const odd = shots.length % 2 === 1;
  return (
    <div
      data-testid="screenshot-grid"
      style={{
        display: 'grid',
        gridTemplateColumns: 'repeat(auto-fit, minmax(260px, 1fr))',
        justifyItems: 'center',
        gap: 18,
        margin: '12px 0 4px',
      }}
    >
      {shots.map((shot, i) => (
        <figure
          key={shot.src}
          data-spans-row={odd && i === shots.length - 1 ? 'true' : undefined}
          style={{
            margin: 0,
            background: 'var(--paper)',
            border: '1px solid var(--line)',
            borderRadius: 14,
            padding: 12,
            maxWidth: 320,
            width: '100%',
            boxSizing: 'border-box',
            display: 'flex',
            justifyContent: 'center',
            ...(odd && i === shots.length - 1 ? { gridColumn: '1 / -1' } : {}),
          }}
        >
          <img src={shot.src} alt={shot.alt} loading="lazy" style={{ display: 'block', width: '100%', maxWidth: 280, height: 'auto', borderRadius: 8 }} />
        </figure>
      ))}
    </div>
  );
}

// A link to another article; a new tick re-applies the address even when it already names that article.
export function HelpLink({ to, children }: { to: string; children: ReactNode }) {
  const accent = useAccent();
  const navigate = useNavigate();
  const open = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    navigate({ pathname: ROUTES.HELP, hash: to }, { state: { scrollTick: Date.now() } });
  };
  return (
    <a href={`#${to}`} onClick={open} style={{ color: accent, textDecoration: 'underline', textUnderlineOffset: 2, fontWeight: 500 }}>
      {children}
    </a>
  );
}

export function Para({ children }: { children: ReactNode }) {
  return <p style={{ margin: '0 0 10px' }}>{children}</p>;
}
