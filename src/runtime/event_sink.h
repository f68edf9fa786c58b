#pragma once
// Where the core's named events go: the shells implement this (window, headless bridge, loopback
// bridge) and tests capture. An error is the transport's own text; the event is then lost and the
// caller decides whether to log it.
//
// Thread-safety: implementations accept `emit` from any thread concurrently.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::runtime {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace qm::runtime
