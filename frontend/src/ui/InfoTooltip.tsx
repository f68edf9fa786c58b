import { useState } from 'react';
import { Icon } from './Icon';

const strong = { color: 'var(--ink)', fontWeight: 700 } as const;

export function InfoTooltip() {
  const [hovered, setHovered] = useState(false);
  const [clicked, setClicked] = useState(false);
  const open = hovered || clicked;
  return (
    <span
      style={{ position: 'relative', display: 'inline-flex' }}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
    >
      <button
        type="button"
        aria-label="What photos and files include"
        aria-expanded={open}
        onClick={() => setClicked((v) => !v)}
        onBlur={() => setClicked(false)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            setClicked(false);
            setHovered(false);
          }
        }}
        style={{ background: 'none', border: 'none', padding: 0, cursor: 'pointer', color: 'var(--muted)', display: 'inline-flex' }}
      >
        <Icon name="info" size={13} stroke={2} />
      </button>
      {open && (
        <span
          role="tooltip"
          style={{
            position: 'absolute',
            bottom: 'calc(100% + 8px)',
            left: '50%',
            transform: 'translateX(-50%)',
            width: 260,
            padding: '10px 12px',
            textAlign: 'left',
            fontSize: 12,
            lineHeight: 1.45,
            color: 'var(--muted)',
            background: 'var(--paper)',
            border: '1px solid var(--line)',
            borderRadius: 12,
            boxShadow: '0 12px 34px rgba(0,0,0,0.16)',
            zIndex: 95,
          }}
        >
          Includes photos shared in your <b style={strong}>iMessage</b> and <b style={strong}>WhatsApp</b> chats, plus images
          from your iPhone’s <b style={strong}>photo gallery</b>.
          <span style={{ display: 'block', marginTop: 6 }}>
            Duplicates aren’t counted: a photo sent in a chat and also saved to your gallery counts once.
          </span>
        </span>
      )}
    </span>
  );
}
