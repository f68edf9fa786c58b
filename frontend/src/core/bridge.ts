// The page's only doorway to the core: every screen invokes commands and listens to events through
// this file, never through the bridge object itself.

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

export const OUTSIDE_WINDOW_TEXT =
  'Quillmere needs its desktop window for this. Open the Quillmere app and try again.';

function bridge(): QuillmereBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUILLMERE__;
}

// Asked afresh at every call: the shim of the loopback bridge may arrive after this module.
export function isDesktopWindow(): boolean {
  return bridge() !== undefined;
}

export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(OUTSIDE_WINDOW_TEXT);
  return b.invoke(name, args) as Promise<T>;
}

// Resolves with the function that detaches the listener. Outside the window nothing is attached.
export async function listen<T = unknown>(name: string, callback: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return () => {};
  await b.invoke('plugin:event|listen', { event: name });
  const detach = b.listen(name, callback as (payload: unknown) => void);
  return () => {
    detach();
    b.invoke('plugin:event|unlisten', { event: name }).catch(() => {});
  };
}

export interface WindowSize {
  width: number;
  height: number;
}

export const currentWindow = {
  show: () => invokeCommand<null>('plugin:window|show'),
  setFocus: () => invokeCommand<null>('plugin:window|set_focus'),
  minimize: () => invokeCommand<null>('plugin:window|minimize'),
  toggleMaximize: () => invokeCommand<null>('plugin:window|toggle_maximize'),
  close: () => invokeCommand<null>('plugin:window|close'),
  isMaximized: () => invokeCommand<boolean>('plugin:window|is_maximized'),
  onResized: (callback: (size: WindowSize) => void) => listen<WindowSize>('qm://window-resized', callback),
};

export interface OpenDialogOptions {
  directory?: boolean;
  title?: string;
  defaultPath?: string;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

// Both resolve with the chosen path, or null when the user cancels.
export const dialog = {
  open: (options: OpenDialogOptions = {}) =>
    invokeCommand<string | null>('plugin:dialog|open', {
      directory: options.directory ?? false,
      title: options.title ?? null,
      defaultPath: options.defaultPath ?? null,
    }),
  save: (options: SaveDialogOptions = {}) =>
    invokeCommand<string | null>('plugin:dialog|save', {
      title: options.title ?? null,
      defaultPath: options.defaultPath ?? null,
      filters: options.filters ?? null,
    }),
};

export const opener = {
  revealItemInDir: (path: string) => invokeCommand<null>('plugin:opener|reveal_item_in_dir', { path }),
  openUrl: (url: string) => invokeCommand<null>('plugin:opener|open_url', { url }),
};

export const appVersion = () => invokeCommand<string>('plugin:app|version');

export const restartApp = () => invokeCommand<null>('plugin:process|restart');

// ---- the shell's updater

// What the updater's check answers when the feed offers a newer release; `rid` names the shell's
// handle, which lives until it is closed.
export interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

// One event of a running download, on the channel of its handle.
export type DownloadEvent =
  | { event: 'Started'; contentLength?: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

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

export const downloadChannel = (rid: number) => `qm://updater/download/${rid}`;

function updateHandle(meta: UpdateMetadata): UpdateHandle {
  const { rid } = meta;
  return {
    rid,
    version: meta.version,
    currentVersion: meta.currentVersion,
    date: meta.date ?? null,
    body: meta.body ?? null,
    async download(onEvent, { timeout }) {
      const detach = await listen<DownloadEvent>(downloadChannel(rid), onEvent);
      try {
        await invokeCommand<null>('plugin:updater|download', { rid, timeout });
      } finally {
        detach();
      }
    },
    install: () => invokeCommand<null>('plugin:updater|install', { rid }).then(() => undefined),
    close: () => invokeCommand<null>('plugin:resources|close', { rid }).then(() => undefined),
  };
}

export const updater = {
  // Null when the feed has nothing newer than the running version.
  async check(): Promise<UpdateHandle | null> {
    const meta = await invokeCommand<UpdateMetadata | null>('plugin:updater|check');
    return meta ? updateHandle(meta) : null;
  },
};

// The address the page may load a local file from; only the shell knows its form. Outside the
// window there is none, and the caller shows its placeholder.
export function assetUrl(path: string): string {
  const b = bridge();
  return b?.convertFileSrc ? b.convertFileSrc(path) : '';
}
