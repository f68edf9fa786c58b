import { useEffect, useRef, type ReactNode } from 'react';
import { MemoryRouter, Navigate, Outlet, Route, Routes, useLocation, useNavigate } from 'react-router';
import { isDesktopWindow, listen } from '../core/bridge';
import { signOut } from '../core/commands';
import { logger } from '../core/logger';
import { ThemeStore } from '../theme/ThemeStore';
import { Loader } from '../ui/Loader';
import { ToastProvider } from '../ui/ToastService';
import { SignInScreen } from '../screens/signin/SignInScreen';
import { ConnectingScreen } from '../screens/connecting/ConnectingScreen';
import { DeviceScreen } from '../screens/device/DeviceScreen';
import { DiscoveryScreen } from '../screens/discovery/DiscoveryScreen';
import { FloatingHelpButton } from '../screens/help/FloatingHelpButton';
import { HelpScreen } from '../screens/help/HelpScreen';
import { SelectionScreen } from '../screens/selection/SelectionScreen';
import { StatsScreen } from '../screens/stats/StatsScreen';
import { SyncScreen } from '../screens/sync/SyncScreen';
import { SyncHistoryScreen } from '../screens/history/SyncHistoryScreen';
import { ErrorBoundary } from './ErrorBoundary';
import { SignedInLayout } from './layout/SignedInLayout';
import { HOME_ENTRY, ROUTES, homeRoute, launchRoute, rememberRoute } from '../state/routes';
import { GuidedTour } from '../tour/GuidedTour';
import { useOrchestrator } from '../state/sync/OrchestratorContext';
import { SOURCE_KEYS } from '../core/wire/sync';
import type { SyncNavigationState } from '../state/sync/types';
import { AppleSetupSlot, BackupSlot, SyncStoresSlot } from './Slots';
import { TitleBar } from './TitleBar';
import { UserStore, useUser } from '../state/user/UserStore';
import { useSessionRestore } from '../state/user/useSessionRestore';
import { noteSessionEnded } from '../state/user/sessionEnd';
import './App.css';

export { ACCOUNT_DELETED_TEXT, SESSION_EXPIRED_TEXT } from '../state/user/sessionEnd';

// The screens of the signed-in road; the road's own screens take their places here.
const SIGNED_IN_SCREENS: Record<string, () => ReactNode> = {
  [ROUTES.DISCOVERY]: () => <DiscoveryScreen />,
  [ROUTES.DEVICE]: () => <DeviceScreen />,
  [ROUTES.CONNECTING]: () => <ConnectingScreen />,
  [ROUTES.SELECTIVE]: () => <SelectionScreen />,
  [ROUTES.SYNC]: () => <SyncScreen />,
  [ROUTES.STATS]: () => <StatsScreen />,
  [ROUTES.HELP]: () => <HelpScreen />,
  [ROUTES.HISTORY]: () => <SyncHistoryScreen />,
};

function LastRouteWriter() {
  const { pathname } = useLocation();
  useEffect(() => rememberRoute(pathname), [pathname]);
  return null;
}

// A sync the core still runs after a reload is shown, never left behind a screen that would start
// another over it.
function RunningSyncRedirect() {
  const { restoredRun } = useOrchestrator();
  const navigate = useNavigate();
  const shown = useRef<string | null>(null);
  useEffect(() => {
    if (restoredRun === null || shown.current === restoredRun.runId) return;
    shown.current = restoredRun.runId;
    const { selection } = restoredRun;
    const chosen = { ...selection, imessage: selection.imessage || selection.macMessages === true };
    const state: SyncNavigationState = {
      sources: SOURCE_KEYS.filter((k) => chosen[k]),
      mode: restoredRun.mode,
      imessageChatIds: selection.imessageChatIds,
      whatsappChatIds: selection.whatsappChatIds,
      galleryAssetIds: selection.galleryAssetIds,
      fromDate: selection.fromDate,
      toDate: selection.toDate,
    };
    navigate(ROUTES.SYNC, { replace: true, state });
  }, [restoredRun, navigate]);
  return null;
}

function SessionExpiryListener() {
  const { setUser } = useUser();
  const navigate = useNavigate();

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let live = true;
    let detach: (() => void) | null = null;
    listen('auth://session-expired', async (payload) => {
      try {
        await signOut();
      } catch (error) {
        logger.warn('signOut after session-expired failed', { target: 'frontend::auth', component: 'App', error });
      }
      const reason = payload && typeof payload === 'object' && payload.reason === 'account_deleted' ? 'account_deleted' : 'expired';
      noteSessionEnded(reason);
      setUser(null);
      navigate(ROUTES.SIGN_IN, { replace: true });
    })
      .then((unlisten) => {
        if (live) detach = unlisten;
        else unlisten();
      })
      .catch((error: unknown) =>
        logger.warn('session-expired listener attach failed', { target: 'frontend::auth', component: 'App', error }),
      );
    return () => {
      live = false;
      detach?.();
    };
  }, [setUser, navigate]);
  return null;
}

function SignInGuard() {
  const { user } = useUser();
  if (!user) return <Navigate to={ROUTES.SIGN_IN} replace />;
  return (
    <SignedInLayout>
      <Outlet />
      <FloatingHelpButton />
      <GuidedTour />
    </SignedInLayout>
  );
}

function LaunchScreen() {
  return (
    <div className="app__launch">
      <Loader size={22} className="app__launch-loader" />
    </div>
  );
}

export function PageRoot() {
  const { restoring } = useSessionRestore();
  // Listening from the launch on: a session the service ends during the restore is told too.
  if (restoring)
    return (
      <>
        <SessionExpiryListener />
        <LaunchScreen />
      </>
    );
  return (
    <>
      <SessionExpiryListener />
      <LastRouteWriter />
      <RunningSyncRedirect />
      <Routes>
        <Route path={ROUTES.SIGN_IN} element={<SignInScreen />} />
        <Route path={ROUTES.DASHBOARD} element={<Navigate to={homeRoute()} replace state={HOME_ENTRY} />} />
        <Route element={<SignInGuard />}>
          {Object.entries(SIGNED_IN_SCREENS).map(([path, screen]) => (
            <Route key={path} path={path} element={screen()} />
          ))}
        </Route>
        <Route path="*" element={<Navigate to={ROUTES.SIGN_IN} replace />} />
      </Routes>
    </>
  );
}

// The shared stores from the outside in, then the in-memory router started on the launch route.
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <ThemeStore>
      <UserStore>
        <BackupSlot>
          <SyncStoresSlot>
            <ToastProvider>
              <AppleSetupSlot>{children}</AppleSetupSlot>
            </ToastProvider>
          </SyncStoresSlot>
        </BackupSlot>
      </UserStore>
    </ThemeStore>
  );
}

export function App({ initialRoute }: { initialRoute?: string }) {
  return (
    <AppProviders>
      <MemoryRouter initialEntries={[initialRoute ?? launchRoute()]}>
        <div className="app">
          <TitleBar />
          <div className="app__page">
            <ErrorBoundary>
              <PageRoot />
            </ErrorBoundary>
          </div>
        </div>
      </MemoryRouter>
    </AppProviders>
  );
}
