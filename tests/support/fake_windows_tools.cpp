#include "support/fake_windows_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "state/app_state.h"
#include "sys/unique_fd.h"

namespace qm::test {

namespace {

std::string fake_policy_hive_name(platform::RegistryHive hive) {
  // Every hive other than local_machine is spelled HKCU.
  return hive == platform::RegistryHive::local_machine ? "HKLM" : "HKCU";
}

// A write may take only part of the data, so the loop goes on with the rest. An interrupted call
// is repeated; another error or a zero count gives false, perhaps with part of the data already
// written.
bool fake_tools_write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The writing end of one start's standard-output stream.
struct FakeWindowsTools::Feed {
  sys::UniqueFd write_end;
};

namespace {

class FakeToolProcess final : public platform::ToolProcess {
 public:
  FakeToolProcess(std::shared_ptr<std::mutex> mu, std::shared_ptr<ToolRecord> record,
                  std::shared_ptr<FakeWindowsTools::Feed> feed, sys::UniqueFd read_end, ToolScript script)
      : mu_(std::move(mu)), record_(std::move(record)), feed_(std::move(feed)), read_end_(std::move(read_end)),
        script_(std::move(script)) {}

  // Dropping a handle ends the process unless detach() came first. After a detach the writing end
  // stays open, because FakeWindowsTools holds the same Feed, and feed() goes on reaching the
  // reader.
  ~FakeToolProcess() override {
    std::lock_guard lock(*mu_);
    record_->dropped = true;
    if (!record_->detached) end_locked();
  }

  // The limit is recorded before the outcome is chosen, so failing waits are listed too. A
  // scripted errno wins over a hang, and a hang wins over the exit code. A kill does not change
  // the answer.
  std::expected<platform::ToolWait, sys::OsError> wait(time::Duration limit) override {
    std::lock_guard lock(*mu_);
    record_->waits.push_back(limit);
    if (script_.wait_errno) return std::unexpected(sys::OsError::posix(*script_.wait_errno));
    if (script_.hangs) return platform::ToolWait{true, 0};
    return platform::ToolWait{false, script_.exit_code};
  }
  std::string captured_stdout() const override { return script_.out; }
  std::string captured_stderr() const override { return script_.err; }
  sys::UniqueFd take_stdout() override { return std::move(read_end_); }
  void kill() override {
    std::lock_guard lock(*mu_);
    end_locked();
  }
  void detach() override {
    std::lock_guard lock(*mu_);
    record_->detached = true;
  }

 private:
  // The caller must hold *mu_. Closing the writing end lets a reader drain the lines still in the
  // pipe and then see end of file.
  void end_locked() {
    record_->killed = true;
    feed_->write_end.close();
  }

  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<ToolRecord> record_;
  std::shared_ptr<FakeWindowsTools::Feed> feed_;
  sys::UniqueFd read_end_;
  ToolScript script_;
};

}  // namespace

ToolScript ToolScript::exits(std::uint32_t code, std::string out, std::string err) {
  ToolScript s;
  s.exit_code = code;
  s.out = std::move(out);
  s.err = std::move(err);
  return s;
}

ToolScript ToolScript::start_fails(int errno_value) {
  ToolScript s;
  s.start_errno = errno_value;
  return s;
}

ToolScript ToolScript::wait_fails(int errno_value) {
  ToolScript s;
  s.wait_errno = errno_value;
  return s;
}

ToolScript ToolScript::hanging() {
  ToolScript s;
  s.hangs = true;
  return s;
}

ToolScript ToolScript::writing(std::vector<std::string> lines) {
  ToolScript s;
  s.lines = std::move(lines);
  return s;
}

void FakeStorePolicy::set(const std::string& path, std::uint32_t type, std::uint64_t number) {
  std::lock_guard lock(mu_);
  values_[path] = platform::RegistryValue{type, number};
}

std::optional<platform::RegistryValue> FakeStorePolicy::read(platform::RegistryHive hive, std::string_view key,
                                                             std::string_view name) {
  std::lock_guard lock(mu_);
  // Lookup is by exact, case-sensitive text: local_machine with key "SOFTWARE\X" and name "Y"
  // becomes "HKLM\SOFTWARE\X\Y". The path is logged before the lookup, so reads() also lists
  // values that were not set.
  const std::string path = fake_policy_hive_name(hive) + "\\" + std::string(key) + "\\" + std::string(name);
  reads_.push_back(path);
  const auto it = values_.find(path);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeStorePolicy::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

void FakeWindowsTools::script(const std::string& program, ToolScript script) {
  std::lock_guard lock(*mu_);
  scripts_[program] = std::move(script);
}

std::expected<std::unique_ptr<platform::ToolProcess>, sys::OsError> FakeWindowsTools::start(
    const platform::ToolStart& request) {
  std::lock_guard lock(*mu_);
  auto record = std::make_shared<ToolRecord>();
  record->request = request;
  // Record and feed are both added before the first failure return, so one index means the same
  // start in both lists and failed starts keep their place.
  records_.push_back(record);
  auto feed = std::make_shared<Feed>();
  feeds_.push_back(feed);
  const auto it = scripts_.find(request.program);
  ToolScript script = it == scripts_.end() ? ToolScript{} : it->second;
  if (script.start_errno) return std::unexpected(sys::OsError::posix(*script.start_errno));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sys::OsError::posix(errno));
  sys::UniqueFd read_end(fds[0]);
  feed->write_end = sys::UniqueFd(fds[1]);
  // The caller has no reading end yet, so the lines together must fit in the pipe's buffer;
  // otherwise this write would block with the lock held.
  for (const auto& line : script.lines) {
    if (!fake_tools_write_all(feed->write_end.get(), line + "\n")) break;
  }
  return std::make_unique<FakeToolProcess>(mu_, std::move(record), std::move(feed), std::move(read_end),
                                           std::move(script));
}

// Returns copies made under the lock, so a wait or kill that comes later does not show in a list
// already taken.
std::vector<ToolRecord> FakeWindowsTools::starts() const {
  std::lock_guard lock(*mu_);
  std::vector<ToolRecord> out;
  for (const auto& r : records_) out.push_back(*r);
  return out;
}

bool FakeWindowsTools::feed(std::size_t index, const std::string& line) {
  std::lock_guard lock(*mu_);
  if (index >= feeds_.size() || feeds_[index]->write_end.get() < 0) return false;
  return fake_tools_write_all(feeds_[index]->write_end.get(), line + "\n");
}

// Members are initialized in declaration order, so both fakes exist before the exchanges. Each
// exchange stores a copy of the shared pointer in the state and keeps the old layer for the
// destructor.
FakeWindowsLayers::FakeWindowsLayers(state::AppState& state)
    : state_(state),
      policy_(std::make_shared<FakeStorePolicy>()),
      tools_(std::make_shared<FakeWindowsTools>()),
      previous_policy_(std::exchange(state.store_policy, policy_)),
      previous_tools_(std::exchange(state.windows_tools, tools_)) {}

// Puts back whatever the constructor found, so nested objects on one state must end in reverse
// order, and the state must outlive them.
FakeWindowsLayers::~FakeWindowsLayers() {
  state_.store_policy = std::move(previous_policy_);
  state_.windows_tools = std::move(previous_tools_);
}

}  // namespace qm::test
