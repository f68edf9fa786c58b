import { useState } from 'react';
import { Icon } from '../../ui/Icon';
import { Button } from '../../ui/Button';

export function MacPill({ onOpen }: { onOpen: () => void }) {
  const [hover, setHover] = useState(false);
  const [clicked, setClicked] = useState(false);
  const open = hover || clicked;
  return (
    <div className="mac-pill">
      <Button variant="ghost" className="mac-pill__main" onClick={onOpen}>
        <Icon name="imessage" size={14} /> Sync only iMessages from Mac
      </Button>
      <span className="mac-pill__divider" />
      <button
        type="button"
        className="mac-pill__info"
        aria-label="What does Sync only iMessages from Mac do?"
        aria-expanded={open}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onClick={() => setClicked((c) => !c)}
        onBlur={() => setClicked(false)}
        onKeyDown={(e) => e.key === 'Escape' && setClicked(false)}
      >
        <Icon name="info" size={14} />
      </button>
      {open && (
        <div className="qm-card mac-pill__tip" role="tooltip">
          <b>Sync your iMessages without your iPhone</b>
          <p className="mac-pill__para">Quillmere reads the chats in the Messages app on this Mac. No cable or backup needed.</p>
          <ol className="mac-pill__steps">
            <li>Open Messages on this Mac and check your chats are there.</li>
            <li>
              Click <b>Sync only iMessages from Mac</b>.
            </li>
            <li>
              If asked, allow <b>Full Disk Access</b> for Quillmere in System Settings.
            </li>
            <li>
              Pick your chats and click <b>Sync</b>.
            </li>
          </ol>
          <p className="mac-pill__last">Only iMessages. WhatsApp and photos from your library still need your iPhone.</p>
        </div>
      )}
    </div>
  );
}
