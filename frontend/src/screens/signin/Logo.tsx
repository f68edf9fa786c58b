import './Logo.css';

export function Logo({ size = 40, className }: { size?: number; className?: string }) {
  return (
    <img
      src="/logo.png"
      alt="Quillmere"
      width={size}
      height={size}
      className={className ? `qm-logo ${className}` : 'qm-logo'}
      draggable={false}
    />
  );
}
