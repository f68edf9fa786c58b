// What the settings dialog's hooks and views share: the log tag and the texts of its failures.

import { isAppError } from '../../core/errors';

export { COPY_GONE_TEXT } from '../../screens/selection/OpenBackup';

export const LOG = { target: 'frontend::ui', component: 'Sidebar' } as const;

export const COPIES_FAILED_TEXT = 'Could not load your phone copies.';

export const messageOr = (e: unknown, fallback: string) => (isAppError(e) && e.message ? e.message : fallback);
