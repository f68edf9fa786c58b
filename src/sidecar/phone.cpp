/*
 * Answers the one-shot requests about a phone by way of libimobiledevice and usbmuxd, each with
 * one JSON reply. Requests to a phone open in layers: the device, then a lockdown client with or
 * without a session, and for `encryption_off` the backup service on top. The two open helpers
 * return a finished refusal, or nothing when the caller may go on. Small owner types hold the
 * library handles; as locals they are destroyed in reverse order, so a client is freed before the
 * device it runs on. Lockdown errors get their names for the core from `lockdown_code`.
 */
#include "sidecar/phone.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobilebackup2.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include "sys/write_all.h"

namespace qm::sidecar {
namespace {

constexpr const char* kLabel = "quillmere-sidecar";
constexpr const char* kBackupDomain = "com.apple.mobile.backup";
constexpr const char* kDiskUsageDomain = "com.apple.disk_usage";
// How long encryption-off waits for the phone's answer (the owner types the passcode on the phone);
// the core stops the sidecar sooner.
constexpr auto kChangePasswordWait = std::chrono::minutes(5);
constexpr const char* kMultiplexerDaemons[] = {"/usr/sbin/usbmuxd", "/usr/bin/usbmuxd", "/sbin/usbmuxd"};

// Like the other owners below it cannot be copied, since two copies would free the same handle.
struct Device {
  idevice_t handle = nullptr;
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    if (handle != nullptr) idevice_free(handle);
  }
};

struct Lockdown {
  lockdownd_client_t client = nullptr;
  Lockdown() = default;
  Lockdown(const Lockdown&) = delete;
  Lockdown& operator=(const Lockdown&) = delete;
  ~Lockdown() {
    if (client != nullptr) lockdownd_client_free(client);
  }
};

// Owns a whole tree through its root. Nodes fetched out of it with `plist_dict_get_item` or
// `plist_array_get_item` are borrowed and must not get a `Plist` of their own.
struct Plist {
  plist_t node = nullptr;
  Plist() = default;
  explicit Plist(plist_t n) : node(n) {}
  // Leaves the source null, so the node is freed once.
  Plist(Plist&& other) noexcept : node(std::exchange(other.node, nullptr)) {}
  Plist(const Plist&) = delete;
  Plist& operator=(const Plist&) = delete;
  ~Plist() {
    if (node != nullptr) plist_free(node);
  }
};

struct BackupService {
  mobilebackup2_client_t client = nullptr;
  BackupService() = default;
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;
  ~BackupService() {
    if (client != nullptr) mobilebackup2_client_free(client);
  }
};

// Clears the string on whichever path the scope ends. It keeps a reference, so the string must
// outlive it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    // `explicit_bzero` is not optimized away as a store nobody reads. It has to run before
    // `clear`, which sets the size to zero.
    explicit_bzero(s_.data(), s_.size());
    s_.clear();
  }

 private:
  std::string& s_;
};

// Keeps the number beside the text; where the library has no text for -5, the result is "lockdown:
// error (-5)".
std::string lockdown_detail(lockdownd_error_t err) {
  const char* text = lockdownd_strerror(err);
  return std::string("lockdown: ") + (text != nullptr ? text : "error") + " (" + std::to_string(static_cast<int>(err)) + ")";
}

// Opens the phone over the multiplexer, or the failure to answer.
std::optional<Reply> open_device(const std::string& udid, Device& device) {
  // Asked first, so that a multiplexer that is down is not reported as an unplugged phone.
  if (!usbmuxd_reachable()) return failure("UsbMuxdUnavailable", "the USB multiplexer (usbmuxd) cannot be reached");
  // The lookup option leaves out phones known only over the network.
  if (idevice_new_with_options(&device.handle, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS) {
    device.handle = nullptr;
    return failure("DeviceDisconnectedOrTimeout", "no phone with this identifier is connected over USB");
  }
  return std::nullopt;
}

// `validate_pair` and `pair` pass false for `session`: the handshake depends on the very pairing
// they are about to test or make.
std::optional<Reply> open_lockdown(Device& device, Lockdown& lockdown, bool session) {
  const lockdownd_error_t err = session ? lockdownd_client_new_with_handshake(device.handle, &lockdown.client, kLabel)
                                        : lockdownd_client_new(device.handle, &lockdown.client, kLabel);
  if (err == LOCKDOWN_E_SUCCESS) return std::nullopt;
  lockdown.client = nullptr;
  return failure(lockdown_code(err), lockdown_detail(err));
}

// A failed query becomes a null node, which the readers below turn into null or false. One value
// the phone withholds therefore does not spoil the whole reply.
Plist value_of(Lockdown& lockdown, const char* domain, const char* key) {
  Plist value;
  if (lockdownd_get_value(lockdown.client, domain, key, &value.node) != LOCKDOWN_E_SUCCESS) value.node = nullptr;
  return value;
}

Reply text_value(Lockdown& lockdown, const char* key) {
  const Plist value = value_of(lockdown, nullptr, key);
  if (value.node == nullptr || plist_get_node_type(value.node) != PLIST_STRING) return nullptr;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(value.node, &length);
  // The text lies inside the node, so it is copied before `value` frees it.
  return text != nullptr ? Reply(std::string(text, length)) : Reply(nullptr);
}

// Null rather than 0 when the phone gives no number, so that an unknown size cannot pass for a
// full disk.
Reply count_value(Lockdown& lockdown, const char* domain, const char* key) {
  const Plist value = value_of(lockdown, domain, key);
  if (value.node == nullptr || plist_get_node_type(value.node) != PLIST_UINT) return nullptr;
  uint64_t n = 0;
  plist_get_uint_val(value.node, &n);
  return n;
}

bool will_encrypt(Lockdown& lockdown) {
  const Plist value = value_of(lockdown, kBackupDomain, "WillEncrypt");
  if (value.node == nullptr || plist_get_node_type(value.node) != PLIST_BOOLEAN) return false;
  uint8_t flag = 0;
  plist_get_bool_val(value.node, &flag);
  return flag != 0;
}

std::string text_or_empty(const Reply& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The same three codes that `lockdown_code` names InvalidOrMissingPairing; the two lists have to
// change together.
bool pairing_missing(lockdownd_error_t err) {
  return err == LOCKDOWN_E_INVALID_HOST_ID || err == LOCKDOWN_E_INVALID_PAIR_RECORD || err == LOCKDOWN_E_PAIRING_FAILED;
}

// The phone's answer to a change-password request: its ErrorCode, with its description.
Reply await_change_password(BackupService& backup) {
  // The deadline is tested between receives, so the wait can run over by the length of one
  // receive.
  const auto until = std::chrono::steady_clock::now() + kChangePasswordWait;
  while (std::chrono::steady_clock::now() < until) {
    plist_t message = nullptr;
    char* name = nullptr;
    const mobilebackup2_error_t err = mobilebackup2_receive_message(backup.client, &message, &name);
    // Takes ownership before any test, so the message is freed on each `continue` and return.
    const Plist owned(message);
    const std::string dl = name != nullptr ? name : "";
    free(name);
    if (err == MOBILEBACKUP2_E_RECEIVE_TIMEOUT) continue;  // the owner is still typing the passcode
    if (err != MOBILEBACKUP2_E_SUCCESS) {
      return failure("DeviceDisconnectedOrTimeout", "backup service: no answer (" + std::to_string(static_cast<int>(err)) + ")");
    }
    // Other messages are skipped while waiting; only a disconnect ends the wait early.
    if (dl != "DLMessageProcessMessage") {
      if (dl == "DLMessageDisconnect") return failure("BackupProtocolExchangeFailed", "the phone closed the backup service");
      continue;
    }
    // The message is an array with its name first and the answer's dictionary second. The nodes
    // taken from it stay valid only as long as `owned`.
    const plist_t content = plist_array_get_item(message, 1);
    const plist_t code_node = content != nullptr ? plist_dict_get_item(content, "ErrorCode") : nullptr;
    uint64_t code = 0;
    if (code_node != nullptr && plist_get_node_type(code_node) == PLIST_UINT) plist_get_uint_val(code_node, &code);
    if (code == 0) return Reply{{"ok", true}};
    std::string description;
    if (const plist_t d = content != nullptr ? plist_dict_get_item(content, "ErrorDescription") : nullptr;
        d != nullptr && plist_get_node_type(d) == PLIST_STRING) {
      uint64_t length = 0;
      if (const char* text = plist_get_string_ptr(d, &length)) description.assign(text, length);
    }
    // Code 207 with the description "Bad" ends in "(error 207: Bad)", and without a description in
    // "(error 207)".
    return failure("BackupPasswordRejected", "the phone refused to turn backup encryption off (error " +
                                                 std::to_string(code) + (description.empty() ? "" : ": " + description) + ")");
  }
  return failure("DeviceDisconnectedOrTimeout", "the phone did not confirm turning backup encryption off");
}

}  // namespace

Reply failure(std::string_view code, std::string detail) {
  return Reply{{"ok", false}, {"error", code}, {"detail", std::move(detail)}};
}

bool write_reply(const Reply& reply) {
  // No indent keeps the reply on one line, and line breaks inside strings are escaped. Bytes that
  // are not valid UTF-8, which tool output may contain, are replaced; the default handler would
  // throw.
  const std::string line = reply.dump(-1, ' ', false, Reply::error_handler_t::replace) + "\n";
  return qm::sys::write_all(STDOUT_FILENO, line) == 0;
}

// Takes a plain int because `classify_tool_line` passes a number read from the tool's text.
// Numbers without a case of their own, 0 included, get the default.
std::string_view lockdown_code(int error) {
  switch (static_cast<lockdownd_error_t>(error)) {
    case LOCKDOWN_E_PASSWORD_PROTECTED: return "DeviceLocked";
    case LOCKDOWN_E_USER_DENIED_PAIRING:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return "TrustRequiredOrDenied";
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PAIRING_FAILED: return "InvalidOrMissingPairing";
    case LOCKDOWN_E_MUX_ERROR:
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return "DeviceDisconnectedOrTimeout";
    default: return "LockdowndConnectFailed";
  }
}

// An empty list still proves that the daemon answered; only a negative count is a failure.
bool usbmuxd_reachable() {
  usbmuxd_device_info_t* devices = nullptr;
  const int n = usbmuxd_get_device_list(&devices);
  if (n < 0) return false;
  usbmuxd_device_list_free(&devices);
  return true;
}

// Reports separately whether a daemon program is installed and whether it answers now, as either
// can hold without the other.
Reply check_env() {
  bool daemon = false;
  for (const char* path : kMultiplexerDaemons) daemon = daemon || ::access(path, X_OK) == 0;
  return Reply{{"ok", true},
               {"platform", "linux"},
               {"appleDriverInstalled", daemon},
               {"usbmuxdReachable", usbmuxd_reachable()},
               {"sidecarVersion", QM_SIDECAR_VERSION},
               {"pymobiledevice3Version", "libimobiledevice " QM_IMOBILEDEVICE_VERSION}};
}

Reply list_devices() {
  usbmuxd_device_info_t* devices = nullptr;
  const int n = usbmuxd_get_device_list(&devices);
  if (n < 0) return failure("UsbMuxdUnavailable", "the USB multiplexer (usbmuxd) cannot be reached");
  // Drops repeated identifiers, while the array keeps the order of the multiplexer's list.
  std::set<std::string> seen;
  Reply udids = Reply::array();
  for (int i = 0; i < n; ++i) {
    // Matches `open_device`, which looks over USB alone: a phone listed from the network could not
    // be opened.
    if (devices[i].conn_type != CONNECTION_TYPE_USB) continue;
    const std::string udid = devices[i].udid;
    if (seen.insert(udid).second) udids.push_back(udid);
  }
  usbmuxd_device_list_free(&devices);
  return Reply{{"ok", true}, {"udids", std::move(udids)}};
}

Reply device_info(const std::string& udid) {
  Device device;
  if (auto refused = open_device(udid, device)) return *refused;
  Lockdown lockdown;
  // The handshake validates this computer's pairing record; without one it fails with the pairing code.
  if (auto refused = open_lockdown(device, lockdown, true)) return *refused;
  // `name`, `ios` and `productType` are strings in each reply, empty when unknown, whereas
  // `buildVersion`, `serialNumber` and the byte counts become null.
  return Reply{{"ok", true},
               {"udid", udid},
               {"name", text_or_empty(text_value(lockdown, "DeviceName"))},
               {"ios", text_or_empty(text_value(lockdown, "ProductVersion"))},
               {"productType", text_or_empty(text_value(lockdown, "ProductType"))},
               {"buildVersion", text_value(lockdown, "BuildVersion")},
               {"serialNumber", text_value(lockdown, "SerialNumber")},
               {"willEncrypt", will_encrypt(lockdown)},
               {"paired", true},
               {"deviceFreeBytes", count_value(lockdown, kDiskUsageDomain, "TotalDataAvailable")},
               {"deviceTotalBytes", count_value(lockdown, kDiskUsageDomain, "TotalDataCapacity")},
               {"deviceRestoreAvailableBytes", count_value(lockdown, kDiskUsageDomain, "AmountRestoreAvailable")}};
}

Reply validate_pair(const std::string& udid) {
  Device device;
  if (auto refused = open_device(udid, device)) return *refused;
  Lockdown lockdown;
  if (auto refused = open_lockdown(device, lockdown, false)) return *refused;
  // A null record makes the library use the one stored on this computer.
  const lockdownd_error_t err = lockdownd_validate_pair(lockdown.client, nullptr);
  if (err == LOCKDOWN_E_SUCCESS) return Reply{{"ok", true}, {"valid", true}, {"reason", nullptr}};
  // A missing or stale pairing is a proper answer to the question, so it comes back with `ok` true
  // and `valid` false; other errors mean the question could not be settled.
  if (pairing_missing(err)) return Reply{{"ok", true}, {"valid", false}, {"reason", lockdown_detail(err)}};
  return failure(lockdown_code(err), lockdown_detail(err));
}

Reply pair(const std::string& udid) {
  Device device;
  if (auto refused = open_device(udid, device)) return *refused;
  Lockdown lockdown;
  if (auto refused = open_lockdown(device, lockdown, false)) return *refused;
  // Does not wait for the owner. While the trust dialog is open on the phone the call fails with
  // the pending code, answered as TrustRequiredOrDenied, and the caller has to ask again
  // afterwards.
  const lockdownd_error_t err = lockdownd_pair(lockdown.client, nullptr);
  if (err == LOCKDOWN_E_SUCCESS) return Reply{{"ok", true}, {"paired", true}};
  return failure(lockdown_code(err), lockdown_detail(err));
}

// The caller's string is empty after the call, whatever the outcome.
Reply encryption_off(const std::string& udid, std::string& password) {
  const WipeOnExit wipe(password);
  Device device;
  if (auto refused = open_device(udid, device)) return *refused;
  Lockdown lockdown;
  if (auto refused = open_lockdown(device, lockdown, true)) return *refused;
  // With encryption already off there is nothing to change, and the password is never sent.
  if (!will_encrypt(lockdown)) return Reply{{"ok", true}};

  BackupService backup;
  if (mobilebackup2_client_start_service(device.handle, &backup.client, kLabel) != MOBILEBACKUP2_E_SUCCESS) {
    backup.client = nullptr;
    return failure("BackupProtocolExchangeFailed", "could not start the phone's backup service");
  }
  // The exchange must come before the first request. The agreed version is not used afterwards.
  double versions[] = {2.0, 2.1};
  double remote = 0;
  if (mobilebackup2_version_exchange(backup.client, versions, 2, &remote) != MOBILEBACKUP2_E_SUCCESS) {
    return failure("BackupProtocolExchangeFailed", "backup protocol version exchange failed");
  }
  // An old password without a new one is how the ChangePassword request asks for encryption to be
  // turned off. The dictionary takes over the string node, so freeing `options` frees both.
  Plist options(plist_new_dict());
  plist_dict_set_item(options.node, "OldPassword", plist_new_string(password.c_str()));
  const mobilebackup2_error_t sent = mobilebackup2_send_request(backup.client, "ChangePassword", udid.c_str(), nullptr, options.node);
  // The request's copy of the password is cleared before the node is freed.
  if (const plist_t copy = plist_dict_get_item(options.node, "OldPassword")) {
    uint64_t length = 0;
    // The pointer leads into the node's own buffer, so this clears the stored text and not a copy.
    if (const char* text = plist_get_string_ptr(copy, &length)) explicit_bzero(const_cast<char*>(text), length);
  }
  // Tested only now, so that the password is cleared after a failed send as well.
  if (sent != MOBILEBACKUP2_E_SUCCESS) return failure("BackupProtocolExchangeFailed", "could not send the request to turn encryption off");
  return await_change_password(backup);
}

}  // namespace qm::sidecar
