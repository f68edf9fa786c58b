import { initials } from '../../state/backup/deviceInfo';

export function PhoneDrawing({ name, narrow }: { name: string; narrow: boolean }) {
  return (
    <div className="qm-fade-up phone-drawing">
      <div className="phone-drawing__glow" />
      <div className={`phone-drawing__body${narrow ? ' phone-drawing__body--narrow' : ''}`}>
        <div className="phone-drawing__screen">
          <div className="phone-drawing__notch" />
          <div className="qm-mono phone-drawing__status">
            <span>9:41</span>
            <span>● ● ●</span>
          </div>
          <div className="qm-mono phone-drawing__initials">{initials(name)}</div>
          <div className="phone-drawing__home" />
        </div>
      </div>
      {!narrow && (
        <div className="phone-drawing__cable">
          <div className="phone-drawing__wire" />
          <div className="phone-drawing__plug" />
        </div>
      )}
    </div>
  );
}
