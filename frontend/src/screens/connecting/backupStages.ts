// Display bands over the single percent the core reports, and the lines that rotate under them.

export interface BackupStage {
  threshold: number;
  label: string;
  detail: string;
}

export const BACKUP_STAGES: readonly BackupStage[] = [
  { threshold: 0, label: 'Connecting to your iPhone', detail: 'Setting up a secure connection over USB' },
  { threshold: 20, label: 'Confirming trust', detail: 'Checking that this iPhone is paired with this computer' },
  { threshold: 40, label: 'Copying your messages', detail: 'Transferring data from your iPhone' },
  { threshold: 70, label: 'Checking everything copied correctly', detail: 'Making sure no data is missing' },
  { threshold: 95, label: 'Almost done', detail: 'Finishing up your backup' },
];

export const STAGE_QUIPS: readonly (readonly string[])[] = [
  [
    'Reaching out to your iPhone…',
    "A polite knock on your phone's door…",
    "Saying hello in the cable's quiet way…",
    'Letting your iPhone know we mean well…',
    'Tuning the wire between us…',
    "Listening for your phone's reply…",
  ],
  [
    'Showing your phone our credentials…',
    'Looking each other in the eye…',
    'Comparing notes from the last time we met…',
    "Making sure we're who we say we are…",
    'Re-introducing ourselves, just to be safe…',
    'Both signing the same dotted line…',
  ],
  [
    'Carrying conversations across the cable…',
    'Folding years of words into one folder…',
    'Threading memories through the wire…',
    'Letting every thread come over in its own time…',
    'Your conversations are taking the slow road home…',
    'Hand-carrying each thread across…',
  ],
  [
    'Counting threads, twice over to be sure…',
    'Looking under every cushion for stragglers…',
    'Re-reading the inventory list…',
    'Comparing what we took to what was there…',
    'Verifying every byte arrived in one piece…',
    'Making sure nothing was left behind…',
  ],
  [
    'Folding in the last few memories…',
    'Tying off the loose threads…',
    'Sealing the basket gently…',
    'Putting a quiet bow on it…',
    'Closing the book on this chapter…',
    'Saving the final pages…',
  ],
];

export const QUIP_ROTATE_MS = 10000;
export const NUMBER_ANIMATION_MS = 700;

export function clampPercent(percent: number | null | undefined): number {
  if (typeof percent !== 'number' || Number.isNaN(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

export function stageIndex(p: number): number {
  let index = 0;
  BACKUP_STAGES.forEach((stage, i) => {
    if (stage.threshold <= p) index = i;
  });
  return index;
}

export type StageStatus = 'complete' | 'current' | 'upcoming';

export function stageStatus(index: number, p: number): StageStatus {
  const next = index + 1 < BACKUP_STAGES.length ? BACKUP_STAGES[index + 1].threshold : 100;
  if (p >= next) return 'complete';
  if (p >= BACKUP_STAGES[index].threshold) return 'current';
  return 'upcoming';
}

export function shuffled<T>(items: readonly T[], random: () => number = Math.random): T[] {
  const copy = [...items];
  for (let i = copy.length - 1; i >= 1; i--) {
    const j = Math.floor(random() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy;
}
