import { useState, type ReactNode } from 'react';
import { Icon } from '../../ui/Icon';

interface PillProps {
  label: string;
  open: boolean;
  onToggle: () => void;
  width: number;
  heading: string;
  text: string;
  children: ReactNode;
}

// A small gold pill beside a number whose tooltip explains it: shown on hover, pinned by a click.
function Pill({ label, open, onToggle, width, heading, text, children }: PillProps) {
  const [hovered, setHovered] = useState(false);
  const shown = open || hovered;
  return (
    <span style={{ position: 'relative', display: 'inline-flex' }} onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
      <button
        type="button"
        aria-label={label}
        aria-expanded={shown}
        onClick={(e) => {
          e.stopPropagation();
          onToggle();
        }}
        style={{
          display: 'inline-flex',
          alignItems: 'center',
          gap: 3,
          padding: '1px 7px',
          borderRadius: 999,
          border: 'none',
          background: 'var(--gold-soft)',
          color: 'var(--gold-ink)',
          fontSize: 10.5,
          fontWeight: 600,
          lineHeight: 1.5,
          cursor: 'pointer',
        }}
      >
        {children}
      </button>
      {shown && (
        <span
          role="tooltip"
          className="qm-card"
          onClick={(e) => e.stopPropagation()}
          style={{
            position: 'absolute',
            top: 'calc(100% + 6px)',
            left: '50%',
            transform: 'translateX(-50%)',
            width,
            padding: '10px 12px',
            zIndex: 30,
            textAlign: 'left',
            fontSize: 12,
            lineHeight: 1.45,
            color: 'var(--muted)',
            fontWeight: 400,
            whiteSpace: 'normal',
          }}
        >
          <b style={{ display: 'block', color: 'var(--ink)', marginBottom: 3 }}>{heading}</b>
          {text}
        </span>
      )}
    </span>
  );
}

export function NewPill({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <Pill
      label="New messages since your last sync — what's happening"
      open={open}
      onToggle={onToggle}
      width={220}
      heading="New messages"
      text="This chat has new messages since your last sync. Sync again to add them."
    >
      New
    </Pill>
  );
}

export function ICloudPill({ count, macMode, open, onToggle }: { count: number; macMode: boolean; open: boolean; onToggle: () => void }) {
  const one = count === 1;
  const text = macMode
    ? one
      ? "It isn't downloaded to this Mac, so it was skipped. Open this chat in Messages on your Mac to download it, then sync again."
      : "They aren't downloaded to this Mac, so they were skipped. Open this chat in Messages on your Mac to download them, then sync again."
    : one
      ? "It wasn't in this backup, so it was skipped. Open this chat in Messages on your iPhone to download it, then take a new backup and sync again."
      : "They weren't in this backup, so they were skipped. Open this chat in Messages on your iPhone to download them, then take a new backup and sync again.";
  const n = count.toLocaleString();
  return (
    <Pill
      label={`${n} ${one ? 'photo' : 'photos'} in iCloud — what's happening`}
      open={open}
      onToggle={onToggle}
      width={240}
      heading={`${n} ${one ? 'photo is' : 'photos are'} in iCloud`}
      text={text}
    >
      <Icon name="cloud" size={11} stroke={2} />
      {n}
    </Pill>
  );
}
