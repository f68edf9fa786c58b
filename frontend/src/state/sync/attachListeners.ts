// Subscribes one owner to several core events inside the desktop window and hands back the detach of
// them all; a subscription that completes after the owner went away is detached at once.

import { isDesktopWindow, listen, type Unlisten } from '../../core/bridge';
import type { EventName, Events } from '../../core/commandMap';
import { logger } from '../../core/logger';

export type EventHandlers = { [K in EventName]?: (payload: Events[K]) => void };

export function attachListeners(handlers: EventHandlers, failure: { text: string; component: string }): Unlisten {
  if (!isDesktopWindow()) return () => {};
  let gone = false;
  const detachers: Unlisten[] = [];
  for (const name of Object.keys(handlers) as EventName[]) {
    const handler = handlers[name] as (payload: Events[EventName]) => void;
    listen(name, (payload) => {
      if (!gone) handler(payload);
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
