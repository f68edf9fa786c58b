import { useState } from 'react';
import { Icon } from './Icon';
import './InfoTooltip.css';

export function InfoTooltip() {
  const [hovered, setHovered] = useState(false);
  const [clicked, setClicked] = useState(false);
  const open = hovered || clicked;
  return (
    <span className="info-tooltip" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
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
        className="info-tooltip__button"
      >
        <Icon name="info" size={13} stroke={2} />
      </button>
      {open && (
        <span role="tooltip" className="info-tooltip__bubble">
          Includes photos shared in your <b>iMessage</b> and <b>WhatsApp</b> chats, plus images from your iPhone’s <b>photo gallery</b>.
          <span className="info-tooltip__aside">
            Duplicates aren’t counted: a photo sent in a chat and also saved to your gallery counts once.
          </span>
        </span>
      )}
    </span>
  );
}
