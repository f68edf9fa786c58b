#pragma once
// Where the core's named events go: the shells implement this (window, headless bridge, loopback
// bridge) and tests capture. An error (Internal, the transport's own text as its message) means the
// event is lost; the caller decides whether to log it.
//
// Thread-safety: implementations accept `emit` from any thread concurrently.

#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.h"

namespace qm::runtime {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual error::Result<void> emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace qm::runtime
