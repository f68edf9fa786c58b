// Subscribes one owner to several core events inside the desktop window and hands back the detach of
// them all; a subscription that completes after the owner went away is detached at once. Events a
// run sends name it ("runId"): only the run this page follows reaches the owners, so an earlier run
// still winding down (after a sign-out or a cancel) never passes for the page's own.

import { isDesktopWindow, listen, type Unlisten } from '../../core/bridge';
import type { EventName, Events } from '../../core/commandMap';
import { logger } from '../../core/logger';

export type EventHandlers = { [K in EventName]?: (payload: Events[K]) => void };

let followed: string | null = null;
let awaitingStart = false;

// The page asked for a run: the next run that says it is starting is its own.
export function awaitOwnRun(): void {
  followed = null;
  awaitingStart = true;
}

// The page follows a run it found in flight (after a reload).
export function followRun(runId: string): void {
  followed = runId;
  awaitingStart = false;
}

function isFollowed(name: EventName, payload: unknown): boolean {
  const runId = (payload as { runId?: unknown } | null)?.runId;
  if (typeof runId !== 'string') return true;
  if (awaitingStart && name === 'orchestrator-progress' && (payload as { stage?: unknown }).stage === 'starting') {
    followRun(runId);
  }
  return !awaitingStart && followed === runId;
}

export function attachListeners(handlers: EventHandlers, failure: { text: string; component: string }): Unlisten {
  if (!isDesktopWindow()) return () => {};
  let gone = false;
  const detachers: Unlisten[] = [];
  for (const name of Object.keys(handlers) as EventName[]) {
    const handler = handlers[name] as (payload: Events[EventName]) => void;
    listen(name, (payload) => {
      if (!gone && isFollowed(name, payload)) handler(payload);
    }).then(
      (detach) => (gone ? detach() : detachers.push(detach)),
      (error: unknown) => logger.warn(failure.text, { target: 'frontend::sync', component: failure.component, event: name, error }),
    );
  }
  return () => {
    gone = true;
    for (const detach of detachers.splice(0)) detach();
  };
}
