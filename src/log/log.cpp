#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "log/filter.h"
#include "log/format.h"
#include "log/sink.h"

namespace qm::log {
namespace {

struct SinkList {
  std::shared_mutex mu;
  std::vector<Sink*> sinks;
  std::atomic<std::size_t> count{0};  // read without the lock on every call
};

SinkList& sink_list() {
  static SinkList* s = new SinkList();  // never destroyed: logging may run during static teardown
  return *s;
}

std::atomic<LineOutput*> g_line_output{nullptr};

}  // namespace

void add_sink(Sink& sink) {
  auto& l = sink_list();
  std::unique_lock lock(l.mu);
  l.sinks.push_back(&sink);
  l.count.store(l.sinks.size(), std::memory_order_release);
}

void remove_sink(Sink& sink) {
  auto& l = sink_list();
  std::unique_lock lock(l.mu);
  std::erase(l.sinks, &sink);
  l.count.store(l.sinks.size(), std::memory_order_release);
}

void set_line_output(LineOutput* output) { g_line_output.store(output, std::memory_order_release); }

LineOutput* line_output() { return g_line_output.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) { return current_filter().enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  write_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level, target)) return;
  auto& sinks = sink_list();
  const bool to_sinks = sinks.count.load(std::memory_order_acquire) != 0;
  LineOutput* writer = line_output();
  if (!to_sinks && writer == nullptr) return;

  // Logging never fails its caller: an allocation failure only loses the line.
  try {
    const Event event{level, target, message, fields};
    const auto at = std::chrono::system_clock::now();
    // Formatted into a per-thread buffer: the queue copies it into a recycled one.
    thread_local std::string line;
    format_log_line_into(line, event, at);
    if (to_sinks) {
      std::shared_lock lock(sinks.mu);
      for (Sink* s : sinks.sinks) s->consume(event, line);
    }
    if (writer != nullptr) writer->push(at, line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);  // one huge line must not pin its memory
  } catch (...) {
  }
}

}  // namespace qm::log
