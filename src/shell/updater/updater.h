#pragma once
// The shell's updater facility on Linux: the built-in keys `plugin:updater|check`, `download`,
// `install`, `download_and_install` and `plugin:resources|close`.
//
//   check {}              the manifest at the endpoint (https only) → {rid, version, currentVersion,
//                         date, body} when it offers a version newer than ours, else null
//   download {rid, timeout}  streams the package (https only) into a fresh private folder
//                         "{product}-{version}-updater-XXXXXX" of the temp folder, emitting
//                         "qm://updater/download/{rid}" {event:"Started",contentLength} /
//                         {event:"Progress",chunkLength} / {event:"Finished"}; `timeout` (ms) limits
//                         the whole exchange; the signature is checked once the file is complete
//   install {rid}         checks the downloaded file again, then runs the installer command (argv
//                         template with "{package}" and "{log}", no shell) and waits for it
//   resources|close {rid} stops a running download, drops the handle, deletes its folder
//
// A package whose signature fails is deleted with its folder and refused with
// "The update package failed its signature check."; nothing runs unless it verified. Failures
// answer as plain texts, as the shell's own errors do. Long work runs on the worker pool.
//
// Thread-safety: `handle` may be called from any thread; the handles are guarded inside.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "shell/builtin_commands.h"

namespace qm::net {
class HttpClient;
}

namespace qm::shell::updater {

inline constexpr std::string_view kSignatureRefusal = "The update package failed its signature check.";
inline constexpr std::string_view kNoInstallerRefusal = "No installer is configured for this build.";
inline constexpr std::chrono::minutes kInstallerDeadline{30};

struct UpdaterOptions {
  std::string endpoint;         // the release manifest's address
  std::string pubkey;           // base64 minisign public key
  std::string product_name;     // "Quillmere"
  std::string current_version;  // "1.1.7"
  std::string platform_key;     // "linux-x86_64"
  // The installer's argument vector; "{package}" and "{log}" are replaced inside every argument.
  // Empty: install refuses with kNoInstallerRefusal.
  std::vector<std::string> install_command;
  std::filesystem::path log_file;  // what "{log}" becomes
  std::function<error::Result<std::filesystem::path>()> temp_dir;  // the private temp folder
  std::shared_ptr<net::HttpClient> client;
  std::chrono::minutes installer_deadline = kInstallerDeadline;
};

class Updater final : public BuiltinFacility {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  bool handle(Invocation& invocation, const std::shared_ptr<runtime::EventSink>& events) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The installer command of this build: QUILLMERE_UPDATE_INSTALL_COMMAND split at ';' (an argv
// template); empty when the build has none.
std::vector<std::string> build_install_command();

}  // namespace qm::shell::updater
