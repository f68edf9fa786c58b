#include "shell/gtk/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>
#include <utility>

#include "runtime/panic.h"

namespace qm::shell::gtk {

namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_job(gpointer data) {
  runtime::run_caught([data] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void bind_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  // An idle source on the global default context: thread-safe to attach, and unlike
  // g_main_context_invoke it never runs the job on the calling thread when the loop is not iterating.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(fn)), free_job);
}

}  // namespace qm::shell::gtk
