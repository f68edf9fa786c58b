// One source's card on the stats screen: what happened to it and its figures.

import { Icon, type IconName } from '../../ui/Icon';
import type { SourceCard } from './stats';
import './StatsSourceCard.css';

const SOURCE_ICONS: Record<SourceCard['id'], IconName> = { imessage: 'message', whatsapp: 'whatsapp', gallery: 'image' };

export const grouped = (n: number) => n.toLocaleString();

function Figure({ icon, label, value }: { icon: IconName; label: string; value: number }) {
  return (
    <div className="stats-source-card__figure">
      <div className="qm-mono stats-source-card__figure-label">
        <Icon name={icon} size={12} /> {label}
      </div>
      <div className="qm-serif stats-source-card__figure-value" data-testid={`figure-${label}`}>
        {grouped(value)}
      </div>
    </div>
  );
}

export function StatsSourceCard({ card }: { card: SourceCard }) {
  const [status, chip] = card.incomplete
    ? [
        "Didn't finish — check the sync screen",
        <span key="c" className="qm-chip qm-chip-gold">
          <Icon name="alert" size={12} stroke={2.2} /> Didn’t finish
        </span>,
      ]
    : card.movedData
      ? [
          'Quilled into your archive',
          <span key="c" className="qm-chip">
            <Icon name="check" size={12} stroke={2.4} /> Quilled
          </span>,
        ]
      : [
          'Already up to date — nothing left to quill',
          <span key="c" className="qm-chip qm-chip-mauve">
            No change
          </span>,
        ];
  const photos = 'photos' in card.figures;
  return (
    <section data-testid={`card-${card.id}`} className={`qm-fade-up stats-source-card stats-source-card--${card.id}`}>
      <div className="stats-source-card__head">
        <span className="stats-source-card__icon">
          <Icon name={SOURCE_ICONS[card.id]} size={22} stroke={1.8} />
        </span>
        <div className="stats-source-card__titles">
          <h3 className="qm-serif stats-source-card__name">{card.name}</h3>
          <div className="stats-source-card__status">{status}</div>
        </div>
        {chip}
      </div>
      <div className={photos ? 'stats-source-card__figures stats-source-card__figures--single' : 'stats-source-card__figures'}>
        {'photos' in card.figures ? (
          <Figure icon="image" label="Photos synced" value={card.figures.photos} />
        ) : (
          <>
            <Figure icon="message" label="Messages" value={card.figures.messages} />
            <Figure icon="users" label="Chats" value={card.figures.chats} />
            <Figure icon="paperclip" label="Media files" value={card.figures.media} />
          </>
        )}
      </div>
      {card.notes.length > 0 && (
        <p className="stats-source-card__notes" data-testid={`notes-${card.id}`}>
          {card.notes.join(' · ')}
        </p>
      )}
    </section>
  );
}
