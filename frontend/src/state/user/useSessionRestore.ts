import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { currentWindow, invokeCommand, isDesktopWindow } from '../../core/bridge';
import type { Session } from '../../core/commandMap';
import { logger } from '../../core/logger';
import { HOME_ENTRY, ROUTES, homeRoute } from '../routes';
import { readCachedUser, useUser, type SignedInUser } from './UserStore';

export const SHOW_WINDOW_FALLBACK_MS = 800;

interface Profile {
  id?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function fullName(profile: Profile | null | undefined): string {
  return [text(profile?.first_name), text(profile?.last_name)].filter((p) => p !== '').join(' ');
}

export function mergeRestoredUser(profile: Profile | null, session: Session, cached: SignedInUser | null): SignedInUser {
  return {
    id: text(profile?.id) || text(session.user_id) || cached?.id || '',
    name: fullName(profile) || text(session.user_name) || cached?.name || '',
    email: text(profile?.email) || cached?.email || '',
  };
}

const FIELDS = { target: 'frontend::auth', component: 'useSessionRestore' };

// The launch restore: asks the core for the stored session behind the launch screen, then shows
// and focuses the window once the restored screen has been painted (800 ms at the latest).
export function useSessionRestore(): { restoring: boolean } {
  const [restoring, setRestoring] = useState(isDesktopWindow);
  const { setUser } = useUser();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const started = useRef(false);
  const shown = useRef(false);
  // Where the page stands once the session is back, not where it stood at launch.
  const leaveSignIn = useEffectEvent(() => {
    if (pathname === ROUTES.SIGN_IN || pathname === '/') navigate(homeRoute(), { replace: true, state: HOME_ENTRY });
  });

  useEffect(() => {
    // Runs once per page load, whatever re-renders the frame; outside the window nothing is restored
    // and `restoring` started false.
    if (started.current || !isDesktopWindow()) return;
    started.current = true;
    const showWindow = () => {
      if (shown.current) return;
      shown.current = true;
      currentWindow
        .show()
        .then(() => currentWindow.setFocus())
        .catch((error: unknown) =>
          logger.warn('window.show/setFocus failed', { target: 'frontend::ui', component: 'useSessionRestore', error }),
        );
    };
    const timer = setTimeout(showWindow, SHOW_WINDOW_FALLBACK_MS);
    void (async () => {
      try {
        const session = await invokeCommand('get_current_session');
        if (!session) {
          setUser(null);
        } else {
          let profile: Profile | null = null;
          let held = true;
          try {
            profile = await invokeCommand('get_user_profile');
          } catch (error) {
            logger.warn('get_user_profile failed during session restore', { ...FIELDS, error });
            // The service may have ended the session on that call: then there is none to restore.
            held = (await invokeCommand('get_current_session').catch(() => session)) !== null;
          }
          if (held) {
            setUser(mergeRestoredUser(profile, session, readCachedUser()));
            leaveSignIn();
          } else {
            setUser(null);
          }
        }
      } catch (error) {
        logger.warn('session restore failed', { ...FIELDS, error });
      }
      clearTimeout(timer);
      setRestoring(false);
      requestAnimationFrame(() => requestAnimationFrame(showWindow));
    })();
  }, [setUser]);

  return { restoring };
}
