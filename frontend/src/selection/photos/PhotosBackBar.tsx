import type { ReactNode } from 'react';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import './PhotosBackBar.css';

// The line over an opened folder or album: back to where it was opened from, and its title.
export function PhotosBackBar({
  backLabel,
  onBack,
  title,
  children,
}: {
  backLabel: string;
  onBack: () => void;
  title: string;
  children?: ReactNode;
}) {
  return (
    <div className="photos-back-bar">
      <Button className="photos-back-bar__back" onClick={onBack}>
        <Icon name="chevronLeft" size={14} stroke={2} />
        {backLabel}
      </Button>
      <span className="photos-back-bar__title">{title}</span>
      {children}
    </div>
  );
}
