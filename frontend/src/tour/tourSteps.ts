// The coach marks of the first backup and sync, per route, in the order they are shown.

export interface TourStep {
  // The `data-tour` value of the element to highlight.
  target: string;
  text: string;
  // The last step of the whole tour.
  final?: boolean;
  // A hint shown while the person is busy on the page: nothing is dimmed or caught, and the focus
  // stays where it is.
  hint?: boolean;
}

export const TOUR_STEPS: Readonly<Record<string, readonly TourStep[]>> = {
  '/discovery': [
    {
      target: 'discovery-radar',
      text: "Plug your iPhone into this computer with a USB cable and unlock it. We'll detect it automatically.",
    },
    { target: 'discovery-existing-backup', text: 'Already backed up this iPhone on this computer? Use that backup instead.' },
  ],
  '/device': [{ target: 'device-primary', text: 'Click here. If your iPhone asks, tap Trust and enter your passcode.' }],
  '/connecting': [
    {
      target: 'connecting-progress',
      text: "We're making a local backup. It can take a while, so keep your iPhone plugged in and unlocked.",
    },
  ],
  '/selective-chats': [
    { target: 'selective-continue', text: 'Your backup is ready. Click here to choose what to sync.' },
    { target: 'selective-date-range', text: 'Pick how far back to sync.' },
    { target: 'selective-tabs', text: 'Switch between iMessage, WhatsApp and Photos to choose conversations.' },
    { target: 'selective-quill', text: 'When you’re ready, click Quill to start syncing.', hint: true },
  ],
  '/sync': [
    {
      target: 'syncing-progress',
      text: 'Your messages and media are uploading. You can keep using your computer, but keep the app open.',
    },
    { target: 'syncing-cancel', text: 'Need to stop? You can cancel here.' },
  ],
  '/stats': [
    { target: 'stats-summary', text: "Here's what was synced in this run." },
    { target: 'stats-view-chats', text: 'Want to sync more? View Chats takes you back to the chat picker.' },
    { target: 'nav-help', text: 'Stuck or have questions? Help has guides for every step.', final: true },
  ],
};

const NO_STEPS: readonly TourStep[] = [];

// The routes in the order the first backup and sync walks them.
export const TOUR_ROUTES = Object.keys(TOUR_STEPS);

export const stepsOf = (route: string): readonly TourStep[] => (Object.hasOwn(TOUR_STEPS, route) ? TOUR_STEPS[route] : NO_STEPS);
