// The card under every help page that offers the log export.

import type { CSSProperties } from 'react';
import { Button } from '../../ui/Button';
import { Card } from '../../ui/Card';
import { Icon } from '../../ui/Icon';
import './StillStuck.css';

// `index` is where the card comes in the stagger, after as many sections as there are articles.
export function StillStuck({ index, exporting, onExport }: { index: number; exporting: boolean; onExport: () => void }) {
  return (
    <Card className="qm-fade-up help-still-stuck" style={{ '--i': index } as CSSProperties}>
      <span aria-hidden="true" className="help-still-stuck__icon">
        <Icon name="download" size={19} stroke={1.9} />
      </span>
      <div className="help-still-stuck__text">
        <div className="help-still-stuck__title qm-serif">Still stuck?</div>
        <p className="help-still-stuck__body">
          Export your session logs and send them to our team — that's the fastest path to a fix. The zip contains only diagnostic data,
          never your messages or media.
        </p>
      </div>
      <Button variant="gold" className="help-still-stuck__export" onClick={onExport} disabled={exporting} aria-busy={exporting}>
        <Icon name="download" size={15} stroke={2} />
        {exporting ? 'Preparing…' : 'Export logs'}
      </Button>
    </Card>
  );
}
