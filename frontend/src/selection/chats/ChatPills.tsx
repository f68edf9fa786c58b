import { useState, type ReactNode } from 'react';
import { Icon } from '../../ui/Icon';
import './ChatPills.css';

interface PillProps {
  label: string;
  open: boolean;
  onToggle: () => void;
  // The iCloud tooltip says more and gets the wider box.
  wide?: boolean;
  heading: string;
  text: string;
  children: ReactNode;
}

// A small gold pill beside a number whose tooltip explains it: shown on hover, pinned by a click.
function Pill({ label, open, onToggle, wide = false, heading, text, children }: PillProps) {
  const [hovered, setHovered] = useState(false);
  const shown = open || hovered;
  return (
    <span className="chat-pill" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
      <button
        type="button"
        aria-label={label}
        aria-expanded={shown}
        onClick={(e) => {
          e.stopPropagation();
          onToggle();
        }}
        className="chat-pill__button"
      >
        {children}
      </button>
      {shown && (
        <span role="tooltip" className={wide ? 'qm-card chat-pill__tip chat-pill__tip--wide' : 'qm-card chat-pill__tip'}>
          <b className="chat-pill__heading">{heading}</b>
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
      wide
      heading={`${n} ${one ? 'photo is' : 'photos are'} in iCloud`}
      text={text}
    >
      <Icon name="cloud" size={11} stroke={2} />
      {n}
    </Pill>
  );
}
