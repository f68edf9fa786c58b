import { Icon } from '../../ui/Icon';

export const ORBIT_ICONS = ['📱', '📟', '💬', '✉️'];
const PULSES = [0, 1, 2, 3];

// Each ring's pulse and each icon's place on the orbit come from its place in the radar (see its
// stylesheet).
export function Radar() {
  return (
    <div data-tour="discovery-radar" className="radar">
      {PULSES.map((n) => (
        <div key={n} className="radar__pulse" />
      ))}
      {ORBIT_ICONS.map((emoji) => (
        <div key={emoji} className="radar__orbit">
          <div className="radar__icon">{emoji}</div>
        </div>
      ))}
      <div className="radar__hub">
        <Icon name="usb" size={48} />
      </div>
    </div>
  );
}
