#pragma once
// A stand-in for the sync driver behind `sync_all_sources`: answers chosen results, can hold until
// released (so a test can act while a run is in flight), can run a step first (a sign-out, a
// profile that fills the user id) or throw, and reports what it saw. The test sets it on the state it
// runs with; it must outlive that state's runs.
//
//   test::ScriptedDriver driver;
//   state.sync_driver = driver.as_driver();
//   driver.results.imessage.attempted = true;
//   driver.hold();
//   std::thread run([&] { sync_all_sources(state, "/b", selection, SyncMode::forward); });
//   driver.wait_started();
//   ... cancel_sync(state) ...
//   driver.release();
//
// Thread-safety: the driver runs on the command's thread; the control methods may be called from
// the test's thread at any time. Set `results`, `before_return` and `throws` before the run starts.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "state/app_state.h"
#include "sync/sync_types.h"

namespace qm::test {

class ScriptedDriver {
 public:
  ScriptedDriver() = default;
  ~ScriptedDriver();
  ScriptedDriver(const ScriptedDriver&) = delete;
  ScriptedDriver& operator=(const ScriptedDriver&) = delete;

  sync::SourceResults results;
  std::function<void()> before_return;  // runs on the driver's thread after the hold
  bool throws = false;

  state::SyncDriver as_driver();

  void hold();
  void release();
  // Blocks until the driver has been entered `n` times in all.
  void wait_started(int n = 1);

  int calls() const;
  bool saw_cancel() const;  // the last run's token was cancelled when it returned
  std::string backup_path() const;
  sync::SyncSourceSelection selection() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int calls_ = 0;
  bool saw_cancel_ = false;
  std::string backup_path_;
  sync::SyncSourceSelection selection_;
};

}  // namespace qm::test
