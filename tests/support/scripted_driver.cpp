/*
 * Hands out a closure that plays one sync run in stages: note the arguments, wait while held, run
 * the optional step, sample the token, then throw or return the results. One condition variable
 * serves both directions, as entry wakes the test and release() wakes the run. Call hold() before
 * the run starts, or it may already be past the wait.
 */
#include "support/scripted_driver.h"

#include <stdexcept>

namespace qm::test {

state::SyncDriver ScriptedDriver::as_driver() {
  return [this](std::shared_ptr<runtime::EventSink>, const std::string& backup_path,
                const sync::SyncSourceSelection& selection, const state::AppState&, runtime::CancellationToken cancel,
                sync::SyncMode) {
    {
      std::unique_lock lock(mu_);
      ++calls_;
      backup_path_ = backup_path;
      selection_ = selection;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    // Runs unlocked, so the step may call the accessors; a cancel it makes is seen by the sample
    // below.
    if (before_return) before_return();
    {
      std::lock_guard lock(mu_);
      saw_cancel_ = cancel.cancelled();
    }
    if (throws) throw std::runtime_error("scripted driver failure");
    return results;
  };
}

ScriptedDriver::~ScriptedDriver() { release(); }

void ScriptedDriver::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void ScriptedDriver::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void ScriptedDriver::wait_started(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return calls_ >= n; });
}

int ScriptedDriver::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool ScriptedDriver::saw_cancel() const {
  std::lock_guard lock(mu_);
  return saw_cancel_;
}

std::string ScriptedDriver::backup_path() const {
  std::lock_guard lock(mu_);
  return backup_path_;
}

sync::SyncSourceSelection ScriptedDriver::selection() const {
  std::lock_guard lock(mu_);
  return selection_;
}

}  // namespace qm::test
