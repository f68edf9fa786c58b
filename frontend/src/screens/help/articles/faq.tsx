// The common questions.

import { HelpLink } from '../blocks';
import type { FaqItem } from './types';

export const FAQ: FaqItem[] = [
  {
    q: 'Can I sync my iMessages without my iPhone?',
    a: 'Yes — on a Mac. Use Sync only iMessages from Mac to sync straight from the Messages app on that computer.',
  },
  {
    q: "Why didn't all my photos sync?",
    a: (
      <>
        Some originals may be stored only in iCloud while your phone shows a preview. Quillmere needs the full copy on the phone — see{' '}
        <HelpLink to="icloud-photos">Photos stored in iCloud</HelpLink>.
      </>
    ),
  },
  {
    q: 'Does Quillmere read everything on my phone?',
    a: 'No. From the backup it reads your iMessages, WhatsApp conversations, contacts and the photos its features need. It does not scan your other apps.',
  },
  {
    q: 'Where does my data go?',
    a: 'What you choose to quill is uploaded securely to your private Vellomar archive. A local backup also stays in the folder you chose in Settings.',
  },
  {
    q: 'Can I choose specific chats or a specific time period?',
    a: 'Yes to both, on the Choose what to sync screen: the last 30 days, the last 12 months, all time or a custom range.',
  },
  {
    q: 'Can I use Quillmere on more than one computer?',
    a: 'Yes. Sign in with the same Vellomar account and make a new iPhone backup on that computer. Your sync history stays available.',
  },
  {
    q: 'How do I delete data from my archive?',
    a: "Single conversations can't be deleted. To delete your whole account, use the Vellomar mobile app: Settings → Account Actions → Delete Account. Removing Quillmere from your computer deletes nothing you've uploaded.",
  },
  {
    q: "What's the difference between iMessage and WhatsApp?",
    a: "iMessage covers the conversations of Apple's Messages app that are in your backup. WhatsApp covers the supported WhatsApp conversations, group messages, voice notes and media that Quillmere can read.",
  },
  {
    q: "Why aren't videos in my archive?",
    a: 'Quillmere does not upload videos yet. Photos and supported message attachments can still be quilled normally.',
  },
  {
    q: 'Will syncing drain my iPhone battery?',
    a: 'Most of the work happens on your computer. Keep your phone plugged in while the backup is made; the upload itself runs from the computer.',
  },
  {
    q: 'Why do I need to reconnect my iPhone?',
    a: "Quillmere doesn't watch your phone all the time, so new content needs a fresh backup: connect, unlock and choose Find New Threads, then decide what to quill into Vellomar.",
  },
  {
    q: 'Can I come back and quill more later?',
    a: 'Yes. Quillmere keeps track of what has been quilled — Fully quilled, Partially quilled and Not quilled — and Review Available Threads takes you back to anything you skipped or only partly quilled.',
  },
];
