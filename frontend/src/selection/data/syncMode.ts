// Forward or backfill: a run goes back through history while a message source's history is not
// yet complete on the service, unless the user limited it to a date range.

import type { UserProfile } from '../../core/wire/account';
import type { SyncMode } from '../../core/wire/sync';

export interface SyncCompleteOverrides {
  imessages?: true;
  whatsapp?: true;
}

export function isSourceHistoryComplete(profile: UserProfile | null, name: 'imessages' | 'whatsapp'): boolean {
  const entry = profile?.external_sources?.find((source) => source?.source_name === name);
  if (!entry) return false;
  return entry.extra_data?.sync_complete === true || entry.extra_data?.historical_sync_complete === true;
}

export function decideSyncMode(
  profile: UserProfile | null,
  sources: readonly string[],
  overrides: SyncCompleteOverrides | null | undefined,
  hasDateRange: boolean,
): SyncMode {
  if (!profile) return 'forward';
  const imessageComplete = overrides?.imessages ?? isSourceHistoryComplete(profile, 'imessages');
  const whatsappComplete = overrides?.whatsapp ?? isSourceHistoryComplete(profile, 'whatsapp');
  const wantsImessage = sources.includes('imessage');
  const wantsWhatsapp = sources.includes('whatsapp');
  const incomplete = (wantsImessage && !imessageComplete) || (wantsWhatsapp && !whatsappComplete);
  return (wantsImessage || wantsWhatsapp) && incomplete && !hasDateRange ? 'backfill' : 'forward';
}
