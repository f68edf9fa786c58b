// Replies of the selection screens' probes for a backup that holds everything and is partly new.

import type { MockHandler } from './mockBridge';
import PROBES from './fixtures/selection-probes.json';

export function probeHandlers(overrides: Record<string, MockHandler> = {}): Record<string, MockHandler> {
  return {
    log_from_frontend: { value: null },
    detect_available_sources: { value: PROBES.available.all },
    count_backup_messages: { value: PROBES.counts.both },
    count_gallery_breakdown: { value: PROBES.breakdown.someNew },
    count_gallery_pending_retry: { value: 0 },
    count_new_content: { value: PROBES.newContent.tenItems },
    get_user_profile: { value: PROBES.profiles.imessageComplete },
    ...overrides,
  };
}
