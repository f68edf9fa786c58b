// Run by the window's smoke run as the body of an async function in the loaded page (gui_page).
const out = {};
const root = document.documentElement;
out.url = location.href;
out.userAgent = navigator.userAgent;
out.frontEnd = document.getElementById('root') !== null;
out.platform = root.getAttribute('data-platform');
out.theme = root.getAttribute('data-theme');
try {
  out.version = await window.__QUILLMERE__.invoke('plugin:app|version');
} catch (e) {
  out.version = 'rejected: ' + String(e);
}
out.assetUrl = window.__QUILLMERE__.convertFileSrc('/tmp/a b.png');
out.stored = localStorage.getItem('qm-gui-page');
localStorage.setItem('qm-gui-page', 'kept');
const link = document.createElement('a');
link.href = 'https://example.com/x';
link.target = '_blank';
link.textContent = 'example';
document.body.appendChild(link);
link.click();
await new Promise((resolve) => setTimeout(resolve, 1000));
out.afterClick = location.href;
return out;
