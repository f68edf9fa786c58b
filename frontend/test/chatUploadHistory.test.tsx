import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { ChatUploadHistory } from '../src/selection/history/ChatUploadHistory';
import SUMMARIES from './fixtures/chat-sync-summaries.json';

let bridge: MockBridge | undefined;
afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = undefined;
});

const rows = () =>
  [...document.querySelectorAll('[data-history-row]')].map((row) => [
    row.querySelector('div > div')!.textContent,
    row.querySelector('[data-coverage]')!.textContent,
  ]);

describe('chat upload history', () => {
  it('lists the latest span first with its badge, under the summary line', async () => {
    bridge = installMockBridge({ get_chat_sync_summary: { value: SUMMARIES.aprilThenMay } });
    render(<ChatUploadHistory source="imessage" chatRef="chat-dana" />);
    expect(screen.getByText('Loading sync history…')).toBeTruthy();
    expect((await screen.findByTestId('history-summary')).textContent).toBe('2 uploads · 250 messages · 40 media quilled in this chat');
    expect(rows()).toEqual([
      ['May 2, 2024', 'Partially quilled'],
      ['Apr 1, 2024 – Apr 30, 2024', 'Fully quilled'],
    ]);
    expect(screen.getByText('200 messages · 30 media')).toBeTruthy();
    expect(bridge.callsOf('get_chat_sync_summary').map((c) => c.args)).toEqual([{ source: 'imessage', chatRef: 'chat-dana' }]);
  });

  it('puts a range without a usable end last, writes an open start as "Up to" and counts missing totals as 0', async () => {
    bridge = installMockBridge({ get_chat_sync_summary: { value: SUMMARIES.withoutEnds } });
    render(<ChatUploadHistory source="whatsapp" chatRef="447911123456@s.whatsapp.net" />);
    expect((await screen.findByTestId('history-summary')).textContent).toBe('3 uploads · 0 messages · 0 media quilled in this chat');
    expect(rows()).toEqual([
      ['Jun 3, 2024', 'Fully quilled'],
      ['Up to Apr 30, 2024', 'Fully quilled'],
      ['Nothing synced yet', 'Partially quilled'],
    ]);
  });

  it('says so when nothing was recorded, and "1 upload" for one', async () => {
    bridge = installMockBridge({ get_chat_sync_summary: { value: SUMMARIES.empty } });
    const { unmount } = render(<ChatUploadHistory source="imessage" chatRef="x" />);
    expect(await screen.findByText('No syncs recorded for this chat yet.')).toBeTruthy();
    unmount();
    bridge.reply('get_chat_sync_summary', {
      value: { ...SUMMARIES.aprilThenMay, ranges: SUMMARIES.aprilThenMay.ranges.slice(0, 1) },
    });
    render(<ChatUploadHistory source="imessage" chatRef="x" />);
    expect((await screen.findByTestId('history-summary')).textContent).toMatch(/^1 upload · 250 messages/);
  });

  it.each([
    [
      { appError: { kind: 'Network', code: 'net.http_5xx', status: 503, message: 'sync-summary GET HTTP 503: busy' } },
      'sync-summary GET HTTP 503: busy',
    ],
    [{ text: 'Command get_chat_sync_summary not allowed' }, 'Command get_chat_sync_summary not allowed'],
  ])('shows the failure line alone (%#)', async (reply, message) => {
    bridge = installMockBridge({ get_chat_sync_summary: reply });
    render(<ChatUploadHistory source="imessage" chatRef="x" />);
    expect((await screen.findByRole('alert')).textContent).toBe(`Couldn’t load this chat’s sync history: ${message}`);
    expect(screen.queryByTestId('history-summary')).toBeNull();
  });

  it('shows only the new chat when the chat changes mid-request', async () => {
    bridge = installMockBridge({
      get_chat_sync_summary: (args) =>
        args.chatRef === 'slow' ? { delayMs: 30, then: { value: SUMMARIES.aprilThenMay } } : { value: SUMMARIES.empty },
    });
    const { rerender } = render(<ChatUploadHistory source="imessage" chatRef="slow" />);
    rerender(<ChatUploadHistory source="imessage" chatRef="fast" />);
    expect(await screen.findByText('No syncs recorded for this chat yet.')).toBeTruthy();
    await new Promise((resolve) => setTimeout(resolve, 60));
    expect(screen.getByText('No syncs recorded for this chat yet.')).toBeTruthy();
    expect(screen.queryByTestId('history-summary')).toBeNull();
  });

  it('goes back to loading and drops the old error when asked for another chat', async () => {
    bridge = installMockBridge({
      get_chat_sync_summary: (args) => (args.chatRef === 'bad' ? { appError: { kind: 'Auth', message: 'no session' } } : { never: true }),
    });
    const { rerender } = render(<ChatUploadHistory source="imessage" chatRef="bad" />);
    expect(await screen.findByRole('alert')).toBeTruthy();
    rerender(<ChatUploadHistory source="whatsapp" chatRef="bad2" />);
    expect(screen.getByText('Loading sync history…')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
