// The account profile behind the sync-mode choice: fetched on arrival, again every 15 s and when
// the network is back while it has failed, never twice at once.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import type { UserProfile } from '../../core/wire/account';

const LOG = { target: 'frontend::sync', page: 'SourcePicker' } as const;

export const PROFILE_RETRY_MS = 15_000;

export type ProfileStatus = 'loading' | 'loaded' | 'failed';

export interface AccountProfile {
  profile: UserProfile | null;
  profileStatus: ProfileStatus;
  retryingProfile: boolean;
  refetchProfile: () => Promise<UserProfile | null>;
  // Keeps a profile fetched elsewhere (the refresh before a sync).
  setProfile: (value: UserProfile | null) => void;
  // The profile held now, for a handler that must not wait for a render.
  heldProfile: () => UserProfile | null;
}

export function useAccountProfile(): AccountProfile {
  const [profile, setProfileState] = useState<UserProfile | null>(null);
  const [profileStatus, setProfileStatus] = useState<ProfileStatus>('loading');
  // The fetch on arrival is under way from the first render.
  const [retryingProfile, setRetryingProfile] = useState(isDesktopWindow);
  const profileRef = useRef<UserProfile | null>(null);
  const generation = useRef(0);
  const inFlightGeneration = useRef<number | null>(null);

  const setProfile = useCallback((value: UserProfile | null) => {
    profileRef.current = value;
    setProfileState(value);
  }, []);

  // The caller has checked that no fetch of this visit is under way.
  const fetchProfile = useCallback(async (): Promise<UserProfile | null> => {
    const started = generation.current;
    inFlightGeneration.current = started;
    try {
      const answer = await invokeCommand('get_user_profile');
      if (started === generation.current) {
        setProfile(answer ?? null);
        setProfileStatus(answer ? 'loaded' : 'failed');
      }
      return answer ?? null;
    } catch (error) {
      if (started === generation.current) {
        logger.warn('SourcePicker profile fetch failed', { ...LOG, error });
        setProfileStatus('failed');
      }
      return null;
    } finally {
      // A fetch left over from an earlier visit must not clear the flag of the current one.
      if (inFlightGeneration.current === started) {
        inFlightGeneration.current = null;
        setRetryingProfile(false);
      }
    }
  }, [setProfile]);

  const refetchProfile = useCallback(async (): Promise<UserProfile | null> => {
    if (!isDesktopWindow() || inFlightGeneration.current === generation.current) return null;
    setRetryingProfile(true);
    return fetchProfile();
  }, [fetchProfile]);

  useEffect(() => {
    if (isDesktopWindow() && inFlightGeneration.current !== generation.current) void fetchProfile();
    return () => {
      generation.current += 1;
    };
  }, [fetchProfile]);

  useEffect(() => {
    if (profileStatus !== 'failed') return;
    const onOnline = () => void refetchProfile();
    const timer = window.setInterval(() => {
      if (navigator.onLine !== false) void refetchProfile();
    }, PROFILE_RETRY_MS);
    window.addEventListener('online', onOnline);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('online', onOnline);
    };
  }, [profileStatus, refetchProfile]);

  const heldProfile = useCallback(() => profileRef.current, []);
  return { profile, profileStatus, retryingProfile, refetchProfile, setProfile, heldProfile };
}
