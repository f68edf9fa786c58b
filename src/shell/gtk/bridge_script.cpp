#include "shell/gtk/bridge_script.h"

namespace qm::shell::gtk {

namespace {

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
  fix('__QUILLMERE__', Object.freeze({
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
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
    },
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

std::string_view bridge_script() { return kScript; }

}  // namespace qm::shell::gtk
