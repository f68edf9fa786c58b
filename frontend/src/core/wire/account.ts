// The account profile as `get_user_profile` answers it.

export interface ExternalSource {
  user_id?: string | null;
  source_name: string;
  extra_data?: { sync_complete?: boolean; historical_sync_complete?: boolean; [key: string]: unknown } | null;
  status?: string | null;
}

export interface UserProfile {
  id?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
  external_sources?: ExternalSource[] | null;
  [key: string]: unknown;
}
