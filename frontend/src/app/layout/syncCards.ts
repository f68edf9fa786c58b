// The return cards of the three sync sources, messages first.

import type { IconName } from '../../ui/Icon';
import type { SourceId } from './navigation';
import type { ReturnTone } from './ReturnCard';

export const SYNC_CARDS: {
  id: SourceId;
  tooltip: string;
  icon: IconName;
  tone: ReturnTone;
  headlines: Record<string, string>;
  fallback: string;
}[] = [
  {
    id: 'imessage',
    tooltip: 'Return to sync progress',
    icon: 'message',
    tone: 'sage',
    headlines: {
      uploading_attachments: 'Uploading attachments',
      uploading_messages: 'Uploading messages',
      backfill_messages: 'Backfilling history',
      processing_images: 'Optimizing images',
    },
    fallback: 'Quilling archive',
  },
  {
    id: 'whatsapp',
    tooltip: 'Return to WhatsApp sync progress',
    icon: 'whatsapp',
    tone: 'mauve',
    headlines: { uploading_media: 'WhatsApp media', uploading_messages: 'WhatsApp messages', backfill_messages: 'WhatsApp backfill' },
    fallback: 'Quilling WhatsApp',
  },
  {
    id: 'gallery',
    tooltip: 'Return to gallery sync progress',
    icon: 'image',
    tone: 'gold',
    headlines: {
      uploading_batches: 'Uploading photos',
      processing_images: 'Compressing photos',
      reading_library: 'Reading photos library',
    },
    fallback: 'Quilling gallery',
  },
];
