const RADIUS = 92;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

export function ProgressRing({ percent, shown, caption }: { percent: number; shown: number; caption: string }) {
  return (
    <div data-tour="connecting-progress" className="progress-ring">
      <div className="progress-ring__glow" />
      <svg viewBox="0 0 220 220" className="progress-ring__svg">
        <defs>
          <linearGradient id="ringG" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stopColor="#D6A95D" />
            <stop offset="60%" stopColor="#C89A7A" />
            <stop offset="100%" stopColor="#7B606B" />
          </linearGradient>
        </defs>
        <circle cx="110" cy="110" r={RADIUS} fill="none" stroke="rgba(44,46,63,0.08)" strokeWidth="10" />
        <circle
          data-testid="progress-ring"
          className="progress-ring__arc"
          cx="110"
          cy="110"
          r={RADIUS}
          fill="none"
          stroke="url(#ringG)"
          strokeWidth="10"
          strokeLinecap="round"
          strokeDasharray={CIRCUMFERENCE}
          strokeDashoffset={CIRCUMFERENCE * (1 - percent / 100)}
        />
      </svg>
      <div className="progress-ring__centre">
        <div>
          <span className="qm-serif qm-ring-number progress-ring__number" data-testid="progress-number">
            {shown}
          </span>
          <span className="progress-ring__percent">%</span>
        </div>
        <div className="qm-mono progress-ring__caption">{caption}</div>
      </div>
    </div>
  );
}
