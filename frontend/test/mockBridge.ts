// Test-only stand-in for the bridge object the shell puts on the page: scripted replies per command,
// events on demand and a log of every invocation. Never part of the build output (a test checks).
// The browser scripts compile this same file and inject it before the page loads.

export const MOCK_BRIDGE_MARKER = 'qm-mock-bridge-7f3a';

export type MockReply =
  | { value: unknown }
  | { appError: { kind: string; code?: string; message: string; [key: string]: unknown } }
  | { text: string }
  | { delayMs: number; then: MockReply }
  | { never: true }
  // Waits until the test settles it with `release`.
  | { hold: true };

export type MockHandler = MockReply | ((args: Record<string, unknown>) => MockReply);

export interface MockInvocation {
  cmd: string;
  args: Record<string, unknown>;
}

export interface MockBridge {
  readonly marker: string;
  readonly calls: MockInvocation[];
  reply(cmd: string, handler: MockHandler): void;
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): MockInvocation[];
  // Settles the oldest held call of `cmd` with `reply`; false when none is held.
  release(cmd: string, reply: MockReply): boolean;
  uninstall(): void;
}

type Hold = (cmd: string) => Promise<unknown>;

function settle(reply: MockReply, cmd: string, hold: Hold): Promise<unknown> {
  if ('never' in reply) return new Promise(() => {});
  if ('hold' in reply) return hold(cmd);
  if ('delayMs' in reply) {
    return new Promise((resolve) => setTimeout(resolve, reply.delayMs)).then(() => settle(reply.then, cmd, hold));
  }
  if ('appError' in reply) return Promise.reject({ ...reply.appError });
  if ('text' in reply) return Promise.reject(reply.text);
  return Promise.resolve(structuredClone(reply.value));
}

// Commands without a script reject as the shell does for an unknown name.
export function installMockBridge(handlers: Record<string, MockHandler> = {}): MockBridge {
  const scripts = new Map<string, MockHandler>(Object.entries(handlers));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: MockInvocation[] = [];
  const held: { cmd: string; settle: (reply: MockReply) => void }[] = [];
  const hold: Hold = (cmd) =>
    new Promise((resolve, reject) => held.push({ cmd, settle: (reply) => void settle(reply, cmd, hold).then(resolve, reject) }));
  const target = window as unknown as { __QUILLMERE__?: unknown };

  target.__QUILLMERE__ = Object.freeze({
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args: structuredClone(args) });
      const handler = scripts.get(cmd);
      if (handler === undefined) {
        if (cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten') return Promise.resolve(null);
        return Promise.reject(`Command ${cmd} not found`);
      }
      return settle(typeof handler === 'function' ? handler(args) : handler, cmd, hold);
    },
    listen(name: string, callback: (payload: unknown) => void) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(callback);
      return () => {
        set.delete(callback);
      };
    },
    convertFileSrc(path: string) {
      return `asset://localhost/${encodeURIComponent(path)}`;
    },
  });

  return {
    marker: MOCK_BRIDGE_MARKER,
    calls,
    reply(cmd, handler) {
      scripts.set(cmd, handler);
    },
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) ?? [])]) callback(structuredClone(payload));
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
    release(cmd, reply) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) return false;
      held.splice(i, 1)[0].settle(reply);
      return true;
    },
    uninstall() {
      delete target.__QUILLMERE__;
    },
  };
}
