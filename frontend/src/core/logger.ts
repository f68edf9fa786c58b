// The page's logger: every line goes to the console and, inside the desktop window, into the core's
// log through `log_from_frontend`. Fire-and-forget; never throws.

import { invokeCommand, isDesktopWindow } from './bridge';
import type { CommandArgs, LogLevel } from './commandMap';
import { describeError } from './errors';

export type { LogLevel } from './commandMap';
export type LogFields = Record<string, unknown> & { target?: string };

function write(level: LogLevel, message: string, fields?: LogFields): void {
  try {
    const method = typeof console[level] === 'function' ? console[level] : console.log;
    if (fields === undefined) method.call(console, message);
    else method.call(console, message, fields);
    if (!isDesktopWindow()) return;

    const args: CommandArgs<'log_from_frontend'> = { level, message };
    if (fields !== undefined) {
      const { target, ...rest } = fields;
      const forwarded: Record<string, unknown> = {};
      for (const [key, value] of Object.entries(rest)) forwarded[key] = describeError(value);
      let copy: unknown;
      try {
        copy = JSON.parse(JSON.stringify(forwarded));
      } catch (e) {
        console.error('logger: fields serialisation failed; dropping IPC', e);
        return;
      }
      if (target !== undefined) args.target = target;
      args.fields = copy;
    }
    invokeCommand('log_from_frontend', args).catch(() => {});
  } catch {
    // Logging never fails visibly.
  }
}

export const logger = {
  debug: (message: string, fields?: LogFields) => write('debug', message, fields),
  info: (message: string, fields?: LogFields) => write('info', message, fields),
  warn: (message: string, fields?: LogFields) => write('warn', message, fields),
  error: (message: string, fields?: LogFields) => write('error', message, fields),
};
