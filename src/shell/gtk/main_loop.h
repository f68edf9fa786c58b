#pragma once
// The GTK main loop as the rest of the shell reaches it. GTK and WebKit objects belong to the thread
// that runs the loop; work from any other thread is queued onto it.
//
// Thread-safety: `bind_main_thread` once, on the loop's thread, before the loop starts; the others
// from any thread.

#include <functional>

namespace qm::shell::gtk {

// Records the calling thread as the loop's thread.
void bind_main_thread();

// True on the loop's thread.
bool on_main_thread();

// Queues `fn` to run on the loop's thread in a later iteration, in the order queued. Always queued,
// never run on the caller's thread; a job queued after the loop has ended never runs.
void post_to_main(std::function<void()> fn);

}  // namespace qm::shell::gtk
