// The page's only doorway to the core: every screen invokes commands and listens to events through
// this file, never through the bridge object itself. The names, arguments, answers and payloads are
// those of `commandMap.ts`.

import { DOWNLOAD_CHANNEL_PREFIX } from './commandMap';
import type {
  CommandArgs,
  CommandName,
  CommandResult,
  DownloadChannel,
  DownloadEvent,
  EventName,
  Events,
  FileFilter,
  UpdateMetadata,
  WindowSize,
} from './commandMap';

export type { DownloadEvent, FileFilter, UpdateMetadata, WindowSize } from './commandMap';

export type Unlisten = () => void;

// What the window shell (or the loopback shim) puts on the page.
export interface QuillmereBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, callback: (payload: unknown) => void): Unlisten;
  convertFileSrc?(path: string): string;
}

declare global {
  interface Window {
    __QUILLMERE__?: QuillmereBridge;
  }
}

export const OUTSIDE_WINDOW_TEXT = 'Quillmere needs its desktop window for this. Open the Quillmere app and try again.';

function bridge(): QuillmereBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUILLMERE__;
}

// Asked afresh at every call: the shim of the loopback bridge may arrive after this module.
export function isDesktopWindow(): boolean {
  return bridge() !== undefined;
}

// The arguments of `name`: optional when the command reads none or only optional ones.
type InvokeArgs<K extends CommandName> = Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

// The answer is what `commandMap.ts` says the command answers; the core's refusal rejects.
export function invokeCommand<K extends CommandName>(name: K, ...[args]: InvokeArgs<K>): Promise<CommandResult<K>> {
  const b = bridge();
  if (!b) return Promise.reject(OUTSIDE_WINDOW_TEXT);
  return b.invoke(name, args ?? {}) as Promise<CommandResult<K>>;
}

// Resolves with the function that detaches the listener. Outside the window nothing is attached.
export async function listen<K extends EventName>(name: K, callback: (payload: Events[K]) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return () => {};
  await b.invoke('plugin:event|listen' satisfies CommandName, { event: name });
  const detach = b.listen(name, callback as (payload: unknown) => void);
  return () => {
    detach();
    b.invoke('plugin:event|unlisten' satisfies CommandName, { event: name }).catch(() => {});
  };
}

export const currentWindow = {
  show: () => invokeCommand('plugin:window|show'),
  setFocus: () => invokeCommand('plugin:window|set_focus'),
  minimize: () => invokeCommand('plugin:window|minimize'),
  toggleMaximize: () => invokeCommand('plugin:window|toggle_maximize'),
  close: () => invokeCommand('plugin:window|close'),
  isMaximized: () => invokeCommand('plugin:window|is_maximized'),
  onResized: (callback: (size: WindowSize) => void) => listen('qm://window-resized', callback),
};

export interface OpenDialogOptions {
  directory?: boolean;
  title?: string;
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

// Both resolve with the chosen path, or null when the user cancels.
export const dialog = {
  open: (options: OpenDialogOptions = {}) =>
    invokeCommand('plugin:dialog|open', {
      directory: options.directory ?? false,
      title: options.title ?? null,
      defaultPath: options.defaultPath ?? null,
    }),
  save: (options: SaveDialogOptions = {}) =>
    invokeCommand('plugin:dialog|save', {
      title: options.title ?? null,
      defaultPath: options.defaultPath ?? null,
      filters: options.filters ?? null,
    }),
};

export const opener = {
  revealItemInDir: (path: string) => invokeCommand('plugin:opener|reveal_item_in_dir', { path }),
  openUrl: (url: string) => invokeCommand('plugin:opener|open_url', { url }),
};

export const appVersion = () => invokeCommand('plugin:app|version');

export const restartApp = () => invokeCommand('plugin:process|restart');

// ---- the shell's updater

export interface UpdateHandle {
  readonly rid: number;
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string | null;
  readonly body: string | null;
  // Resolves once the package is on disk and its signature verified; `timeout` bounds the whole exchange.
  download(onEvent: (event: DownloadEvent) => void, options: { timeout: number }): Promise<void>;
  // Runs the installer on the downloaded package.
  install(): Promise<void>;
  // Drops the shell's handle and its downloaded package.
  close(): Promise<void>;
}

export const downloadChannel = (rid: number): DownloadChannel => `${DOWNLOAD_CHANNEL_PREFIX}${rid}`;

function updateHandle(meta: UpdateMetadata): UpdateHandle {
  const { rid } = meta;
  return {
    rid,
    version: meta.version,
    currentVersion: meta.currentVersion,
    date: meta.date ?? null,
    body: meta.body ?? null,
    async download(onEvent, { timeout }) {
      const detach = await listen(downloadChannel(rid), onEvent);
      try {
        await invokeCommand('plugin:updater|download', { rid, timeout });
      } finally {
        detach();
      }
    },
    install: () => invokeCommand('plugin:updater|install', { rid }).then(() => undefined),
    close: () => invokeCommand('plugin:resources|close', { rid }).then(() => undefined),
  };
}

export const updater = {
  // Null when the feed has nothing newer than the running version.
  async check(): Promise<UpdateHandle | null> {
    const meta = await invokeCommand('plugin:updater|check');
    return meta ? updateHandle(meta) : null;
  },
};

// The address the page may load a local file from; only the shell knows its form. Outside the
// window there is none, and the caller shows its placeholder.
export function assetUrl(path: string): string {
  const b = bridge();
  return b?.convertFileSrc ? b.convertFileSrc(path) : '';
}
