// Draws the help centre's nine phone pictures into src/screens/help/shots/ (run: node art/help-shots.mjs).
// They are our own drawings of the iPhone settings screens, with no account details on them.

import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { stdout } from 'node:process';
import { fileURLToPath } from 'node:url';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'screens', 'help', 'shots');

const W = 276; // screen width inside the frame
const H = 596;
const FONT = "-apple-system, 'Inter Tight', 'Helvetica Neue', Arial, sans-serif";

const esc = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

const THEMES = {
  dark: { bg: '#000000', group: '#1c1c1e', text: '#ffffff', muted: '#8e8e93', line: '#38383a', nav: '#0a84ff', search: '#1c1c1e' },
  light: { bg: '#f2f2f7', group: '#ffffff', text: '#000000', muted: '#8a8a8e', line: '#d8d8dc', nav: '#007aff', search: '#e3e3e8' },
};

const text = (x, y, t, { size = 13, weight = 400, fill, anchor = 'start' } = {}) =>
  `<text x="${x}" y="${y}" font-size="${size}" font-weight="${weight}" fill="${fill}" text-anchor="${anchor}">${esc(t)}</text>`;

function statusBar(th) {
  return [
    text(30, 26, '9:41', { size: 13, weight: 600, fill: th.text }),
    `<rect x="100" y="10" width="76" height="22" rx="11" fill="#000"/>`,
    ...[0, 1, 2, 3].map((i) => `<rect x="${206 + i * 5}" y="${22 - i * 2.5}" width="3.2" height="${4 + i * 2.5}" rx="1" fill="${th.text}"/>`),
    `<rect x="230" y="14" width="22" height="11" rx="3" fill="none" stroke="${th.text}" stroke-opacity="0.5"/>`,
    `<rect x="232" y="16" width="16" height="7" rx="1.5" fill="${th.text}"/>`,
  ].join('');
}

function nav(th, back, title) {
  const parts = [];
  if (back !== null) {
    parts.push(`<path d="M20 48l-6 7 6 7" fill="none" stroke="${th.nav}" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>`);
    if (back) parts.push(text(26, 60, back, { size: 14, fill: th.nav }));
  }
  if (title) parts.push(text(W / 2, 60, title, { size: 14, weight: 600, fill: th.text, anchor: 'middle' }));
  return parts.join('');
}

const largeTitle = (th, t, y = 96) => text(16, y, t, { size: 28, weight: 700, fill: th.text });
const caption = (th, t, y) => text(30, y, t.toUpperCase(), { size: 10.5, fill: th.muted });

function glyph(kind, x, y) {
  // Small white pictograms inside the coloured row icons.
  const c = 'fill="none" stroke="#fff" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"';
  switch (kind) {
    case 'bubble':
      return `<path d="M${x + 7} ${y + 9}h14a3 3 0 0 1 3 3v5a3 3 0 0 1-3 3h-8l-4 3v-3h-2a3 3 0 0 1-3-3v-5a3 3 0 0 1 3-3z" ${c}/>`;
    case 'flower':
      return `<circle cx="${x + 14}" cy="${y + 14}" r="3" ${c}/><circle cx="${x + 14}" cy="${y + 14}" r="7" ${c} stroke-dasharray="3 2"/>`;
    case 'cloud':
      return `<path d="M${x + 9} ${y + 19}a4 4 0 0 1 0-8 6 6 0 0 1 11 1 3.5 3.5 0 0 1 0 7z" ${c}/>`;
    case 'key':
      return `<circle cx="${x + 10}" cy="${y + 14}" r="4" ${c}/><path d="M${x + 14} ${y + 14}h8v3" ${c}/>`;
    case 'folder':
      return `<path d="M${x + 6} ${y + 10}h6l2 2h8v9H${x + 6}z" ${c}/>`;
    case 'wifi':
      return `<path d="M${x + 7} ${y + 12}a10 10 0 0 1 14 0M${x + 10} ${y + 15}a5.5 5.5 0 0 1 8 0" ${c}/><circle cx="${x + 14}" cy="${y + 19}" r="1.2" fill="#fff"/>`;
    case 'gear':
      return `<circle cx="${x + 14}" cy="${y + 14}" r="6" ${c}/><circle cx="${x + 14}" cy="${y + 14}" r="2" ${c}/>`;
    case 'restore':
      return `<path d="M${x + 8} ${y + 14}a6 6 0 1 0 2-4.5M${x + 8} ${y + 7}v3.5h3.5" ${c}/>`;
    case 'person':
      return `<circle cx="${x + 14}" cy="${y + 11}" r="3.5" ${c}/><path d="M${x + 7.5} ${y + 21}a6.5 6.5 0 0 1 13 0" ${c}/>`;
    case 'lock':
      return `<rect x="${x + 8}" y="${y + 13}" width="12" height="8" rx="2" ${c}/><path d="M${x + 10.5} ${y + 13}v-2.5a3.5 3.5 0 0 1 7 0V${y + 13}" ${c}/>`;
    case 'card':
      return `<rect x="${x + 6}" y="${y + 9}" width="16" height="11" rx="2" ${c}/><path d="M${x + 6} ${y + 13}h16" ${c}/>`;
    case 'bell':
      return `<path d="M${x + 9} ${y + 19}v-5a5 5 0 0 1 10 0v5zM${x + 12.5} ${y + 21.5}h3" ${c}/>`;
    case 'dot':
    default:
      return `<circle cx="${x + 14}" cy="${y + 14}" r="4" ${c}/>`;
  }
}

const toggle = (x, y, on) =>
  `<rect x="${x}" y="${y}" width="44" height="26" rx="13" fill="${on ? '#34c759' : '#787880'}" fill-opacity="${on ? 1 : 0.36}"/>` +
  `<circle cx="${on ? x + 31 : x + 13}" cy="${y + 13}" r="11" fill="#fff"/>`;

const chevron = (th, x, y) =>
  `<path d="M${x} ${y - 5}l5 5-5 5" fill="none" stroke="${th.muted}" stroke-opacity="0.7" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>`;

// rows: { label, sub, icon: [colour, glyph], value, toggle: bool, check: bool, plain: bool, colour }
// Returns the drawing and the top of each row, for highlights.
function group(th, y, rows, rowH = 44) {
  const h = rows.reduce((sum, r) => sum + (r.sub ? rowH + 12 : rowH), 0);
  const parts = [`<rect x="14" y="${y}" width="${W - 28}" height="${h}" rx="11" fill="${th.group}"/>`];
  const tops = [];
  let top = y;
  rows.forEach((r, i) => {
    const rh = r.sub ? rowH + 12 : rowH;
    tops.push({ y: top, h: rh });
    const mid = top + rh / 2;
    let labelX = 28;
    if (r.icon) {
      parts.push(`<rect x="26" y="${mid - 14}" width="28" height="28" rx="7" fill="${r.icon[0]}"/>`);
      parts.push(glyph(r.icon[1], 26, mid - 14));
      labelX = 64;
    }
    if (r.sub) {
      parts.push(text(labelX, mid - 2, r.label, { size: 14, fill: r.colour ?? th.text }));
      parts.push(text(labelX, mid + 14, r.sub, { size: 11, fill: th.muted }));
    } else {
      parts.push(text(labelX, mid + 5, r.label, { size: 14, fill: r.colour ?? th.text }));
    }
    if (r.toggle !== undefined) parts.push(toggle(W - 70, mid - 13, r.toggle));
    else if (r.check) parts.push(`<path d="M${W - 44} ${mid}l4 4 8-9" fill="none" stroke="${th.nav}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>`);
    else if (!r.plain) {
      if (r.value) parts.push(text(W - 44, mid + 5, r.value, { size: 13, fill: th.muted, anchor: 'end' }));
      parts.push(chevron(th, W - 34, mid));
    }
    if (i < rows.length - 1) parts.push(`<rect x="${labelX}" y="${top + rh - 0.5}" width="${W - 14 - labelX}" height="0.6" fill="${th.line}"/>`);
    top += rh;
  });
  return { svg: parts.join(''), tops, bottom: y + h };
}

// Blue ring with a tag asking for the tap, a numbered badge and a caption (the Messages walkthrough).
function ringed(box, tag, n, cap) {
  const blue = '#0a84ff';
  const tagW = tag ? tag.length * 6.4 + 20 : 0;
  const tagX = Math.min(Math.max(10, box.x + box.w - tagW), W - tagW - 10);
  const tagY = box.y - 30 < 70 ? box.y + box.h + 8 : box.y - 30;
  return [
    `<rect x="${box.x - 4}" y="${box.y - 4}" width="${box.w + 8}" height="${box.h + 8}" rx="14" fill="none" stroke="${blue}" stroke-width="3"/>`,
    tag ? `<rect x="${tagX}" y="${tagY}" width="${tagW}" height="22" rx="11" fill="${blue}"/>` : '',
    tag ? text(tagX + tagW / 2, tagY + 15, tag, { size: 11, weight: 600, fill: '#fff', anchor: 'middle' }) : '',
    `<circle cx="${box.x - 2}" cy="${box.y - 2}" r="12" fill="#d6a95d" stroke="#fff" stroke-width="2"/>`,
    text(box.x - 2, box.y + 2.5, String(n), { size: 13, weight: 700, fill: '#2c2e3f', anchor: 'middle' }),
    `<rect x="0" y="${H - 62}" width="${W}" height="62" fill="#0a0b10" fill-opacity="0.88"/>`,
    text(W / 2, H - 36, `Step ${n}`, { size: 10.5, weight: 700, fill: '#e8c789', anchor: 'middle' }),
    text(W / 2, H - 18, cap, { size: 12.5, weight: 600, fill: '#fff', anchor: 'middle' }),
  ].join('');
}

// Red outline (the Photos walkthrough).
const outlined = (box) =>
  `<rect x="${box.x - 3}" y="${box.y - 3}" width="${box.w + 6}" height="${box.h + 6}" rx="13" fill="none" stroke="#ff3b30" stroke-width="3"/>`;

const rowBox = (t) => ({ x: 14, y: t.y, w: W - 28, h: t.h });

function frame(theme, title, body) {
  const th = THEMES[theme];
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 300 620" width="300" height="620" role="img" aria-label="${esc(title)}">
<defs>
  <linearGradient id="edge" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#4a4b55"/><stop offset="1" stop-color="#17181e"/></linearGradient>
  <clipPath id="screen"><rect x="12" y="12" width="${W}" height="${H}" rx="38"/></clipPath>
</defs>
<rect x="1" y="1" width="298" height="618" rx="48" fill="url(#edge)"/>
<rect x="5" y="5" width="290" height="610" rx="45" fill="#0b0b0f"/>
<g clip-path="url(#screen)" font-family="${FONT}">
<g transform="translate(12 12)">
<rect width="${W}" height="${H}" fill="${th.bg}"/>
${statusBar(th)}
${body(th)}
<rect x="${W / 2 - 50}" y="${H - 9}" width="100" height="4" rx="2" fill="${th.text}" fill-opacity="0.55"/>
</g>
</g>
</svg>
`;
}

function storageBar(th, y) {
  return [
    `<rect x="14" y="${y}" width="${W - 28}" height="64" rx="11" fill="${th.group}"/>`,
    text(28, y + 24, 'iCloud+', { size: 14, weight: 600, fill: th.text }),
    text(W - 28, y + 24, '200 GB', { size: 12, fill: th.muted, anchor: 'end' }),
    `<rect x="28" y="${y + 36}" width="${W - 56}" height="10" rx="5" fill="${th.line}"/>`,
    `<rect x="28" y="${y + 36}" width="70" height="10" rx="5" fill="#ffcc00"/>`,
    `<rect x="98" y="${y + 36}" width="40" height="10" fill="#34c759"/>`,
    `<rect x="138" y="${y + 36}" width="22" height="10" fill="#0a84ff"/>`,
  ].join('');
}

function tile(th, x, y, w, label, sub, icon) {
  return [
    `<rect x="${x}" y="${y}" width="${w}" height="66" rx="11" fill="${th.group}"/>`,
    `<rect x="${x + 10}" y="${y + 10}" width="28" height="28" rx="7" fill="${icon[0]}"/>`,
    glyph(icon[1], x + 10, y + 10),
    text(x + 10, y + 52, label, { size: 12.5, weight: 600, fill: th.text }),
    text(x + w - 10, y + 28, sub, { size: 11, fill: th.muted, anchor: 'end' }),
  ].join('');
}

// The dark iCloud page of the Messages walkthrough, before and after Messages is turned off.
function icloudPage(th, messages) {
  const tw = (W - 28 - 10) / 2;
  const rows = group(th, 376, [
    { label: 'iCloud Backup', icon: ['#30b0c7', 'restore'], value: 'On' },
    { label: 'Private Relay', icon: ['#0a84ff', 'lock'], value: 'On' },
  ]);
  const svg = [
    nav(th, 'Apple Account', ''),
    largeTitle(th, 'iCloud'),
    storageBar(th, 112),
    caption(th, 'Saved to iCloud', 198),
    tile(th, 14, 208, tw, 'Photos', 'On', ['#ff9500', 'flower']),
    tile(th, 24 + tw, 208, tw, 'Messages', messages, ['#34c759', 'bubble']),
    tile(th, 14, 284, tw, 'Drive', 'On', ['#0a84ff', 'folder']),
    tile(th, 24 + tw, 284, tw, 'Passwords', 'On', ['#8e8e93', 'key']),
    rows.svg,
  ].join('');
  return { svg, messagesTile: { x: 24 + tw, y: 208, w: tw, h: 66 }, backupRow: rowBox(rows.tops[0]) };
}

const SHOTS = {
  step1_open_messages_framed: frame('dark', 'iCloud settings with the Messages tile ringed', (th) => {
    const page = icloudPage(th, 'On');
    return page.svg + ringed(page.messagesTile, 'Tap Messages', 1, 'Open Messages settings');
  }),

  step2_tap_toggle_framed: frame('dark', 'Messages in iCloud with the Use on this iPhone switch ringed', (th) => {
    const g = group(th, 150, [{ label: 'Use on this iPhone', toggle: true }]);
    return [
      nav(th, '', 'Messages in iCloud'),
      `<circle cx="${W / 2}" cy="104" r="22" fill="#34c759"/>`,
      glyph('bubble', W / 2 - 14, 90),
      g.svg,
      text(30, g.bottom + 22, 'Messages in iCloud keeps your messages', { size: 11.5, fill: th.muted }),
      text(30, g.bottom + 38, 'up to date across your devices.', { size: 11.5, fill: th.muted }),
      group(th, g.bottom + 60, [{ label: 'Sync Now', colour: th.nav, plain: true }]).svg,
      ringed(rowBox(g.tops[0]), 'Tap to disable', 2, 'Turn off Use on this iPhone'),
    ].join('');
  }),

  step3_disable_download_framed: frame('dark', 'The confirmation with Disable and Download Messages ringed', (th) => {
    const under = group(th, 150, [{ label: 'Use on this iPhone', toggle: true }]);
    const dx = 20;
    const dw = W - 40;
    const dy = 200;
    const button = { x: dx, y: dy + 118, w: dw, h: 44 };
    return [
      nav(th, '', 'Messages in iCloud'),
      under.svg,
      `<rect width="${W}" height="${H}" fill="#000" fill-opacity="0.55"/>`,
      `<rect x="${dx}" y="${dy}" width="${dw}" height="206" rx="14" fill="#2c2c2e"/>`,
      text(W / 2, dy + 28, 'Messages Not Fully', { size: 14, weight: 600, fill: '#fff', anchor: 'middle' }),
      text(W / 2, dy + 46, 'Downloaded', { size: 14, weight: 600, fill: '#fff', anchor: 'middle' }),
      text(W / 2, dy + 70, 'Some messages are only in iCloud.', { size: 11.5, fill: '#c7c7cc', anchor: 'middle' }),
      text(W / 2, dy + 86, 'Download them to this iPhone before', { size: 11.5, fill: '#c7c7cc', anchor: 'middle' }),
      text(W / 2, dy + 102, 'turning Messages in iCloud off?', { size: 11.5, fill: '#c7c7cc', anchor: 'middle' }),
      `<rect x="${dx}" y="${dy + 118}" width="${dw}" height="0.6" fill="#48484a"/>`,
      text(W / 2, dy + 145, 'Disable and Download Messages', { size: 12.5, weight: 600, fill: '#0a84ff', anchor: 'middle' }),
      `<rect x="${dx}" y="${dy + 162}" width="${dw}" height="0.6" fill="#48484a"/>`,
      text(W / 2, dy + 189, 'Cancel', { size: 13.5, fill: '#0a84ff', anchor: 'middle' }),
      ringed(button, null, 3, 'Disable and Download Messages'),
    ].join('');
  }),

  step4_confirm_framed: frame('dark', 'The iCloud page with iCloud Backup ringed', (th) => {
    const page = icloudPage(th, 'Off');
    return page.svg + ringed(page.backupRow, 'Backs up your messages', 4, 'Done — they’re on this iPhone');
  }),

  step1_open_settings_framed: frame('light', 'Settings with the account row outlined', (th) => {
    const account = group(th, 152, [{ label: 'Your Name', sub: 'Apple Account & iCloud' }], 48);
    const avatar = [
      `<circle cx="50" cy="${account.tops[0].y + 30}" r="20" fill="#c7c7cc"/>`,
      `<circle cx="50" cy="${account.tops[0].y + 24}" r="7" fill="#fff"/>`,
      `<path d="M37 ${account.tops[0].y + 44}a13 10 0 0 1 26 0" fill="#fff"/>`,
    ].join('');
    // The label sits right of the avatar.
    const shifted = account.svg.replace(/x="28" y="(\d+(?:\.\d+)?)" font-size="14"/, 'x="80" y="$1" font-size="16"').replace(/x="28" y="(\d+(?:\.\d+)?)" font-size="11"/, 'x="80" y="$1" font-size="11"');
    return [
      largeTitle(th, 'Settings', 84),
      `<rect x="14" y="98" width="${W - 28}" height="34" rx="10" fill="${th.search}"/>`,
      `<circle cx="32" cy="114" r="5" fill="none" stroke="${th.muted}" stroke-width="1.6"/><path d="M36 118l4 4" stroke="${th.muted}" stroke-width="1.6" stroke-linecap="round"/>`,
      text(46, 119, 'Search', { size: 14, fill: th.muted }),
      shifted,
      avatar,
      group(th, account.bottom + 20, [
        { label: 'Wi-Fi', icon: ['#0a84ff', 'wifi'], value: 'Home' },
        { label: 'Bluetooth', icon: ['#0a84ff', 'dot'], value: 'On' },
        { label: 'Mobile Service', icon: ['#34c759', 'dot'] },
      ]).svg,
      group(th, account.bottom + 170, [
        { label: 'General', icon: ['#8e8e93', 'gear'] },
        { label: 'Notifications', icon: ['#ff3b30', 'bell'] },
        { label: 'Privacy & Security', icon: ['#0a84ff', 'lock'] },
      ]).svg,
      outlined(rowBox(account.tops[0])),
    ].join('');
  }),

  step2_apple_id_framed: frame('light', 'The Apple Account page with iCloud outlined', (th) => {
    const top = group(th, 168, [
      { label: 'Personal Information', icon: ['#8e8e93', 'person'] },
      { label: 'Sign-In & Security', icon: ['#8e8e93', 'lock'] },
      { label: 'Payment & Shipping', icon: ['#8e8e93', 'card'] },
    ]);
    const services = group(th, top.bottom + 20, [
      { label: 'iCloud', icon: ['#0a84ff', 'cloud'], value: '200 GB' },
      { label: 'Family', icon: ['#0a84ff', 'person'] },
      { label: 'Find My', icon: ['#34c759', 'dot'] },
      { label: 'Media & Purchases', icon: ['#ff2d55', 'dot'] },
    ]);
    return [
      nav(th, 'Settings', ''),
      `<circle cx="${W / 2}" cy="104" r="30" fill="#c7c7cc"/>`,
      `<circle cx="${W / 2}" cy="96" r="10" fill="#fff"/>`,
      `<path d="M${W / 2 - 19} 126a19 15 0 0 1 38 0" fill="#fff"/>`,
      text(W / 2, 152, 'Apple Account', { size: 17, weight: 700, fill: th.text, anchor: 'middle' }),
      top.svg,
      services.svg,
      outlined(rowBox(services.tops[0])),
    ].join('');
  }),

  step3_icloud_photos_framed: frame('light', 'The iCloud page with Photos outlined', (th) => {
    const apps = group(th, 210, [
      { label: 'Photos', icon: ['#ff9500', 'flower'], value: 'On' },
      { label: 'iCloud Drive', icon: ['#0a84ff', 'folder'], value: 'On' },
      { label: 'Passwords', icon: ['#8e8e93', 'key'] },
      { label: 'Messages', icon: ['#34c759', 'bubble'], value: 'On' },
      { label: 'Notes', icon: ['#ffcc00', 'dot'] },
    ]);
    return [
      nav(th, 'Apple Account', ''),
      largeTitle(th, 'iCloud'),
      storageBar(th, 112),
      caption(th, 'Apps Using iCloud', 200),
      apps.svg,
      outlined(rowBox(apps.tops[0])),
    ].join('');
  }),

  step4_disable_sync_framed: frame('light', 'iCloud Photos with the Sync this iPhone switch outlined', (th) => {
    const sync = group(th, 150, [{ label: 'Sync this iPhone', toggle: true }]);
    const options = group(th, sync.bottom + 60, [
      { label: 'Optimize iPhone Storage', check: true },
      { label: 'Download and Keep Originals', plain: true },
    ]);
    return [
      nav(th, 'iCloud', 'Photos'),
      `<circle cx="${W / 2}" cy="104" r="22" fill="#ff9500"/>`,
      glyph('flower', W / 2 - 14, 90),
      sync.svg,
      text(30, sync.bottom + 22, 'Keeps your photos and videos in iCloud', { size: 11.5, fill: th.muted }),
      text(30, sync.bottom + 38, 'and in step on all your devices.', { size: 11.5, fill: th.muted }),
      options.svg,
      text(30, options.bottom + 22, 'Manage Storage', { size: 13, fill: th.nav }),
      outlined(rowBox(sync.tops[0])),
    ].join('');
  }),

  step5_download_photos_framed: frame('light', 'The action sheet with its two choices outlined', (th) => {
    const sync = group(th, 150, [{ label: 'Sync this iPhone', toggle: true }]);
    const sx = 10;
    const sw = W - 20;
    const sy = 330;
    return [
      nav(th, 'iCloud', 'Photos'),
      sync.svg,
      `<rect width="${W}" height="${H}" fill="#000" fill-opacity="0.35"/>`,
      `<rect x="${sx}" y="${sy}" width="${sw}" height="168" rx="14" fill="#f9f9fb"/>`,
      text(W / 2, sy + 24, 'This iPhone has optimised photos and videos.', { size: 10.5, fill: th.muted, anchor: 'middle' }),
      text(W / 2, sy + 40, 'Download a copy of your iCloud Photos', { size: 10.5, fill: th.muted, anchor: 'middle' }),
      text(W / 2, sy + 56, 'to this iPhone?', { size: 10.5, fill: th.muted, anchor: 'middle' }),
      `<rect x="${sx}" y="${sy + 72}" width="${sw}" height="0.6" fill="${th.line}"/>`,
      text(W / 2, sy + 101, 'Remove from iPhone', { size: 15, fill: '#ff3b30', anchor: 'middle' }),
      `<rect x="${sx}" y="${sy + 120}" width="${sw}" height="0.6" fill="${th.line}"/>`,
      text(W / 2, sy + 149, 'Download Photos & Videos', { size: 15, fill: th.nav, anchor: 'middle' }),
      `<rect x="${sx}" y="${sy + 176}" width="${sw}" height="48" rx="14" fill="#fff"/>`,
      text(W / 2, sy + 206, 'Cancel', { size: 15, weight: 600, fill: th.nav, anchor: 'middle' }),
      outlined({ x: sx + 6, y: sy + 76, w: sw - 12, h: 40 }),
      outlined({ x: sx + 6, y: sy + 124, w: sw - 12, h: 40 }),
    ].join('');
  }),
};

mkdirSync(out, { recursive: true });
for (const [name, svg] of Object.entries(SHOTS)) writeFileSync(join(out, `${name}.svg`), svg);
stdout.write(`wrote ${Object.keys(SHOTS).length} pictures to ${out}\n`);
