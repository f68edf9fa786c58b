import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { HAS_SYNC_DATA_KEY, PHOTO_SELECTION_KEY, SELECTION_KEY, USER_CACHE_KEY } from '../routes';

export interface SignedInUser {
  id: string;
  name: string;
  email: string;
}

interface UserValue {
  user: SignedInUser | null;
  setUser: (user: SignedInUser | null) => void;
}

const UserContext = createContext<UserValue | null>(null);

export function readCachedUser(): SignedInUser | null {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(USER_CACHE_KEY) ?? 'null');
    if (typeof parsed !== 'object' || parsed === null) return null;
    const { id, name, email } = parsed as Record<string, unknown>;
    if (typeof id !== 'string' || typeof name !== 'string' || typeof email !== 'string') return null;
    return { id, name, email };
  } catch {
    return null;
  }
}

function ignoringStorageErrors(write: () => void) {
  try {
    write();
  } catch {
    // The store still holds the value for this page load.
  }
}

export function UserStore({ children }: { children: ReactNode }) {
  const [user, setUserState] = useState<SignedInUser | null>(readCachedUser);

  const setUser = useCallback((next: SignedInUser | null) => {
    setUserState(next);
    if (next) {
      ignoringStorageErrors(() =>
        localStorage.setItem(USER_CACHE_KEY, JSON.stringify({ id: next.id, name: next.name, email: next.email })),
      );
      return;
    }
    ignoringStorageErrors(() => localStorage.removeItem(USER_CACHE_KEY));
    ignoringStorageErrors(() => sessionStorage.removeItem(SELECTION_KEY));
    ignoringStorageErrors(() => sessionStorage.removeItem(PHOTO_SELECTION_KEY));
    ignoringStorageErrors(() => localStorage.removeItem(SELECTION_KEY));
    ignoringStorageErrors(() => localStorage.removeItem(HAS_SYNC_DATA_KEY));
  }, []);

  const value = useMemo(() => ({ user, setUser }), [user, setUser]);
  return <UserContext.Provider value={value}>{children}</UserContext.Provider>;
}

export function useUser(): UserValue {
  const value = useContext(UserContext);
  if (!value) throw new Error('useUser must be used inside UserStore');
  return value;
}
