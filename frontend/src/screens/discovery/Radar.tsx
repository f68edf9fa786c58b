import { Icon } from '../../ui/Icon';

export const ORBIT_ICONS = [
  { emoji: '📱', delay: 0 },
  { emoji: '📟', delay: -5 },
  { emoji: '💬', delay: -10 },
  { emoji: '✉️', delay: -15 },
];

// The pulse and orbit delays stay inline: each ring and icon takes its own from the lists.
export function Radar() {
  return (
    <div data-tour="discovery-radar" className="radar">
      {[0, 0.7, 1.4, 2.1].map((delay) => (
        <div key={delay} className="radar__pulse" style={{ animationDelay: `${delay}s` }} />
      ))}
      {ORBIT_ICONS.map(({ emoji, delay }) => (
        <div
          key={emoji}
          className="radar__orbit"
          style={{ transform: `rotate(${(-delay / 20) * 360}deg)`, animationDelay: `${delay}s` }}
        >
          <div className="radar__icon">{emoji}</div>
        </div>
      ))}
      <div className="radar__hub">
        <Icon name="usb" size={48} />
      </div>
    </div>
  );
}
