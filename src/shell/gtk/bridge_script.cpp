/*
 * Holds the page's half of the bridge as one JavaScript literal and hands out a view of it. The
 * script gives each call a number, parks its resolve and reject functions in a map under that
 * number, and settles them when the shell calls back with the same one. Events take a separate
 * path, from the shell to a set of callbacks kept per event name.
 */
#include "shell/gtk/bridge_script.h"

namespace qm::shell::gtk {

namespace {

// The call enters `pending` before it is posted, so an answer cannot find the map without it; a
// failed post takes it out again. Events loop over a copy of the set, which lets a callback
// unsubscribe while they run. A second press in quick succession (`detail` 2) toggles maximize,
// other presses start a drag.
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (window.__QUILLMERE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qm;
  if (!channel) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const fix = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  fix('__qm_reply', (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  });
  fix('__qm_event', (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of [...set]) {
      try { callback(payload); } catch (e) { console.error('event listener failed:', name, e); }
    }
  });
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(text);
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  // The page marks its title bar with data-qm-drag-region; the nearest such attribute decides, and
  // "false" on an inner element (a button) keeps it clickable.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-qm-drag-region]');
    if (!region || region.getAttribute('data-qm-drag-region') === 'false') return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, {}).catch((err) => console.error('window drag failed:', err));
  });
  fix('__QUILLMERE__', Object.freeze({
    invoke,
    convertFileSrc(path) {
      return 'asset://localhost/' + encodeURIComponent(String(path));
    },
    listen(name, callback) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(callback);
      return () => { set.delete(callback); };
    },
  }));
})();
)js";

}  // namespace

// The literal has static storage, so the view stays valid for the whole run.
std::string_view bridge_script() { return kScript; }

}  // namespace qm::shell::gtk
