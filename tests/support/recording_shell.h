#pragma once
// A Shell for in-process tests: an optional window "main" that records its operations in order, and
// events recorded as (name, payload). Thread-safe.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace qm::test {

class RecordingShell final : public shell::Shell {
 public:
  explicit RecordingShell(bool has_main = true) : has_main_(has_main), main_(*this) {}

  shell::Window* window(std::string_view label) override { return has_main_ && label == "main" ? &main_ : nullptr; }

  error::Result<void> emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
    return {};
  }

  // The emitted events as (name, payload), in order.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // "set_min_size 900x700", "maximize", "unminimize", "show", "set_focus".
  std::vector<std::string> window_ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  class RecordingWindow final : public shell::Window {
   public:
    explicit RecordingWindow(RecordingShell& shell) : shell_(shell) {}
    error::Result<void> set_min_size(int w, int h) override {
      return shell_.record("set_min_size " + std::to_string(w) + "x" + std::to_string(h));
    }
    error::Result<void> maximize() override { return shell_.record("maximize"); }
    error::Result<void> unminimize() override { return shell_.record("unminimize"); }
    error::Result<void> show() override { return shell_.record("show"); }
    error::Result<void> set_focus() override { return shell_.record("set_focus"); }
    error::Result<void> minimize() override { return shell_.record("minimize"); }
    error::Result<void> toggle_maximize() override { return shell_.record("toggle_maximize"); }
    error::Result<void> close() override { return shell_.record("close"); }
    error::Result<bool> is_maximized() override {
      (void)shell_.record("is_maximized");
      return false;
    }
    error::Result<void> start_dragging() override { return shell_.record("start_dragging"); }

   private:
    RecordingShell& shell_;
  };

  error::Result<void> record(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
    // The operations fail, as a shell may: callers must pass over their errors.
    return error::fail(error::AppError::internal("window op refused"));
  }

  bool has_main_;
  RecordingWindow main_;
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace qm::test
