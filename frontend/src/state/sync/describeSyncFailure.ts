// A failure text of the core in plain words for the person who started the sync.

export type FailureKind = 'messages' | 'photos';

const RULES: { words: string[]; text: (kind: FailureKind, original: string) => string }[] = [
  // The core words these for a person already (the store's own detail stays in its log).
  { words: ['could not be read'], text: (_kind, original) => original },
  {
    words: ['a sync is already running'],
    text: () => 'A sync is already running. Let it finish, then start again.',
  },
  {
    words: ['did not confirm'],
    text: () => 'The service didn’t confirm everything this sync sent, so it isn’t counted as sent. The next sync sends it again.',
  },
  {
    words: ['locked', 'database is busy', 'busy'],
    text: () => 'Your backup was still in use, so we couldn’t read it. Keep your iPhone unlocked and connected, then try again.',
  },
  {
    words: ['parse', 'corrupt', 'could not read', 'couldn’t read', 'no such table', 'malformed'],
    text: (kind) =>
      `We couldn’t read your ${kind} from this backup. The backup may not have finished — reconnect your iPhone, let it back up again, then retry.`,
  },
  {
    words: ['timed out', 'timeout', 'connection', 'network', 'dns', 'offline'],
    text: () => 'We couldn’t reach the server. Check your internet connection and try again.',
  },
  {
    words: ['rejected', 'unexpected response', 'http', '500', '502', '503', 'server'],
    text: () => 'The server couldn’t accept the upload right now. This is usually temporary — please try again in a moment.',
  },
];

export const UNEXPECTED_FAILURE_TEXT =
  'This didn’t finish because of an unexpected problem. Anything already synced is safe — please try again.';

export function describeSyncFailure(text: string | null | undefined, kind: FailureKind = 'messages'): string {
  const lower = (text ?? '').toLowerCase();
  const rule = RULES.find((r) => r.words.some((w) => lower.includes(w)));
  return rule ? rule.text(kind, (text ?? '').trim()) : UNEXPECTED_FAILURE_TEXT;
}
