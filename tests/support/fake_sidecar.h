#pragma once
// Drives the stand-in sidecar (`quillmere-fake-sidecar`, see tests/fakes/sidecar) for one test: a
// scratch folder holds its scenario and invocation log.
//
//   qm::test::FakeSidecar sidecar({{"list", {{{"stdout", {R"({"ok":true,"udids":[]})"}}}}}});
//   auto in_process = sidecar.install();   // QUILLMERE_SIDECAR and the scenario for this process
//   ... run the code ...
//   auto calls = sidecar.invocations();    // one JSON object per run, oldest first
//
// `env()` gives the same variables for a child program (`RunningProgram`). Not thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_folder.h"

namespace qm::test {

// A program of the build tree ($QM_BINARY_DIR, else the tree these tests were built in), e.g.
// "sidecars/quillmere-sidecar/quillmere-sidecar".
std::filesystem::path built_program(std::string_view relative);

// The stand-in USB multiplexer (tests/fakes/usbmuxd) on a socket of its own, with no phone attached,
// for as long as the object lives. `address()` is the USBMUXD_SOCKET_ADDRESS value that reaches it.
class FakeMultiplexer {
 public:
  FakeMultiplexer();
  ~FakeMultiplexer();
  FakeMultiplexer(const FakeMultiplexer&) = delete;
  FakeMultiplexer& operator=(const FakeMultiplexer&) = delete;

  std::string address() const { return "UNIX:" + socket_.string(); }
  // An address where nothing listens.
  std::string nowhere() const { return "UNIX:" + (dir_.path() / "absent.sock").string(); }

 private:
  ScratchDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

class FakeSidecar {
 public:
  explicit FakeSidecar(const nlohmann::ordered_json& scenario = nlohmann::ordered_json::object());

  static std::filesystem::path program();

  // Replaces the scenario; the invocation log stays.
  void set_scenario(const nlohmann::ordered_json& scenario);
  const std::filesystem::path& scenario_path() const { return scenario_; }
  const std::filesystem::path& log_path() const { return log_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // QUILLMERE_SIDECAR, QM_FAKE_SIDECAR_SCENARIO and QM_FAKE_SIDECAR_LOG.
  EnvVars env() const;

  // Sets those variables in this process until the returned guard goes (earlier values come back).
  class Installed {
   public:
    explicit Installed(const EnvVars& vars);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  };
  std::unique_ptr<Installed> install() const;

  // One JSON object per run's start, oldest first.
  std::vector<nlohmann::json> invocations() const;
  // One JSON object per run that ended by returning ({"pid","end","endMs","exit"}), oldest first.
  std::vector<nlohmann::json> endings() const;

  // Whether a process with this pid still exists (kill -0).
  static bool alive(pid_t pid);
  // Whether any process of this group still runs. Zombies do not count: a sanitizer's exit-time
  // tracer of a killed sidecar is left to init, which may reap it late.
  static bool group_running(pid_t pgid);

 private:
  ScratchDir dir_;
  std::filesystem::path scenario_;
  std::filesystem::path log_;
};

}  // namespace qm::test
