/*
 * Turns the sidecar's JSON into typed records, writes some of them back as JSON, and gives the
 * enumerations their texts. A reader wraps the object in Members, pulls the fields in a fixed
 * order, and finish returns either the filled record or the first error Members kept.
 * read_backup_event picks the variant by its "event" text first and then reads the same way. The
 * to_json writers repeat the member names the readers use, so a renamed member has to change on
 * both sides. Nothing is remembered between calls.
 */
#include "device/records.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "json/reader.h"
#include "log/format.h"

namespace qm::device {
namespace {

// What a value is, in the reader's error phrasing.
std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    // dump() adds the quotes and escapes, so the text true reads as string "true" and cannot be
    // mistaken for the boolean.
    case Json::value_t::string: return "string " + j.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit";
  }
}

std::string invalid_type(const Json& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(j), expected);
}

// fmt prints 61.0 as "61", so ".0" is added to keep it recognisable as a float. Texts such as
// "0.5", "1e+20", "inf" and "nan" already contain one of the searched characters and stay as they
// are.
std::string shortest_f64(double v) {
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Reads the members of one object; the first failure is kept and later reads do nothing.
class Members {
 public:
  Members(const Json& j, std::string_view what) : j_(j) {
    // With the error set here, find returns before it touches j_, so the reads below never search
    // a value that is not an object.
    if (!j.is_object()) error_ = invalid_type(j, what);
  }

  std::string text(std::string_view key) {
    const Json* v = required(key);
    if (v == nullptr) return {};
    // fail returns void; the comma operator then yields the empty value that is returned, so
    // recording the error and leaving take one statement.
    if (!v->is_string()) return fail(invalid_type(*v, "a string")), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view key) {
    const Json* v = optional(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return fail(invalid_type(*v, "a string")), std::nullopt;
    return v->get<std::string>();
  }
  bool flag(std::string_view key) {
    const Json* v = required(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail(invalid_type(*v, "a boolean")), false;
    return v->get<bool>();
  }
  std::optional<std::uint64_t> optional_bytes(std::string_view key) {
    const Json* v = optional(key);
    if (v == nullptr) return std::nullopt;
    return unsigned_value(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
  std::optional<std::uint64_t> unsigned_in(std::string_view key, std::uint64_t max, std::string_view name) {
    const Json* v = required(key);
    if (v == nullptr) return std::nullopt;
    return unsigned_value(*v, max, name);
  }
  double f64(std::string_view key) {
    const Json* v = required(key);
    if (v == nullptr) return 0;
    // Integers pass as well: a duration written as 61 is read as 61.0.
    if (!v->is_number()) return fail(invalid_type(*v, "f64")), 0.0;
    return v->get<double>();
  }
  std::vector<std::string> texts(std::string_view key) {
    const Json* v = required(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return fail(invalid_type(*v, "a sequence")), std::vector<std::string>();
    std::vector<std::string> out;
    for (const auto& item : *v) {
      // One item of the wrong type discards the whole list, including the texts already collected.
      if (!item.is_string()) return fail(invalid_type(item, "a string")), std::vector<std::string>();
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  void fail(std::string message) {
    // Later failures are dropped, so the reported error is the first one in reading order.
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json* find(std::string_view key) {
    // After a failure this reports nothing found. required then calls fail with a "missing field"
    // message, which is ignored because the earlier error is already stored.
    if (error_) return nullptr;
    const auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  const Json* required(std::string_view key) {
    const Json* v = find(key);
    // A member that is present but null is not missing: it is returned, and the type check reports
    // "invalid type: null, expected a string".
    if (v == nullptr) fail(json::missing_field(key));
    return v;
  }
  const Json* optional(std::string_view key) {
    const Json* v = find(key);
    // Missing and null both become nullptr here; callers cannot tell them apart, nor from an
    // earlier failure.
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Tells a wrong type from a number outside the range. With max 255 and name "u8", -1 and 256
  // both give "invalid value", while a value that as_uint64 refuses gives "invalid type".
  std::optional<std::uint64_t> unsigned_value(const Json& v, std::uint64_t max, std::string_view name) {
    // Negative integers are caught before as_uint64, so they are reported as a bad value and not
    // as a bad type.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
      return fail(fmt::format("invalid value: {}, expected {}", describe(v), name)), std::nullopt;
    }
    const auto n = json::as_uint64(v);
    if (!n) return fail(invalid_type(v, name)), std::nullopt;
    if (*n > max) return fail(fmt::format("invalid value: {}, expected {}", describe(v), name)), std::nullopt;
    return n;
  }

  const Json& j_;
  std::optional<std::string> error_;
};

// The only way out for a record built through Members: with an error stored the value is dropped,
// so a half-filled record never reaches the caller.
template <class T>
ReadResult<T> finish(const Members& m, T value) {
  if (m.error()) return std::unexpected(*m.error());
  return value;
}

// Both branches are spelled as Json because the conditional operator needs one common type. An
// absent value becomes null, so its key still appears in the output.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view to_string(BackupMode mode) { return mode == BackupMode::Full ? "full" : "incremental"; }
std::string_view debug_text(BackupMode mode) { return mode == BackupMode::Full ? "Full" : "Incremental"; }

std::string_view to_string(BackupPhase phase) {
  // Indexed by the enumerator's number, so the texts must stay in the order of the enum. A new
  // phase needs its text here, or the lookup runs past the array.
  static constexpr std::array<std::string_view, 4> kTexts = {"starting", "in_progress", "complete", "cancelled"};
  return kTexts[static_cast<std::size_t>(phase)];
}

std::string_view to_string(DeviceState state) {
  // Same rule as for the phases: locked is the sixth enumerator, index 5, and finds "locked" in
  // the sixth place.
  static constexpr std::array<std::string_view, 7> kTexts = {
      "disconnected", "drivers_not_installed", "multiple_devices", "detecting", "needs_pairing", "locked", "ready"};
  return kTexts[static_cast<std::size_t>(state)];
}

ReadResult<ListResult> read_list_result(const Json& j) {
  Members m(j, "struct ListResult");
  ListResult r;
  r.udids = m.texts("udids");
  return finish(m, std::move(r));
}

ReadResult<DeviceRecord> read_device_record(const Json& j) {
  Members m(j, "struct DeviceRecord");
  DeviceRecord r;
  // The order of these reads decides which error is reported: when both name and ios are missing,
  // the caller sees only "missing field `name`".
  r.udid = m.text("udid");
  r.name = m.text("name");
  r.ios = m.text("ios");
  r.product_type = m.text("productType");
  r.build_version = m.optional_text("buildVersion");
  r.serial_number = m.optional_text("serialNumber");
  r.will_encrypt = m.flag("willEncrypt");
  r.paired = m.flag("paired");
  r.device_free_bytes = m.optional_bytes("deviceFreeBytes");
  r.device_total_bytes = m.optional_bytes("deviceTotalBytes");
  r.device_restore_available_bytes = m.optional_bytes("deviceRestoreAvailableBytes");
  return finish(m, std::move(r));
}

ReadResult<CheckEnvResult> read_check_env_result(const Json& j) {
  Members m(j, "struct CheckEnvResult");
  CheckEnvResult r;
  r.platform = m.text("platform");
  r.apple_driver_installed = m.flag("appleDriverInstalled");
  r.usbmuxd_reachable = m.flag("usbmuxdReachable");
  r.sidecar_version = m.text("sidecarVersion");
  r.pymobiledevice3_version = m.text("pymobiledevice3Version");
  return finish(m, std::move(r));
}

ReadResult<ValidatePairResult> read_validate_pair_result(const Json& j) {
  Members m(j, "struct ValidatePairResult");
  ValidatePairResult r;
  r.valid = m.flag("valid");
  r.reason = m.optional_text("reason");
  return finish(m, std::move(r));
}

ReadResult<PairResult> read_pair_result(const Json& j) {
  Members m(j, "struct PairResult");
  PairResult r;
  r.paired = m.flag("paired");
  return finish(m, r);
}

ReadResult<BackupEvent> read_backup_event(const Json& j) {
  // Checked by hand because no Members exists yet; the variant, and with it the name used in the
  // errors, is known only after the tag is read.
  if (!j.is_object()) return std::unexpected(invalid_type(j, "internally tagged enum BackupEvent"));
  const auto tag = j.find("event");
  if (tag == j.end()) return std::unexpected(json::missing_field("event"));
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const std::string name = tag->get<std::string>();
  if (name == "started") {
    Members m(j, "struct variant BackupEvent::Started");
    BackupEvent::Started e;
    const std::string mode = m.text("mode");
    // After a failed read mode is empty and should not be judged as a variant name. The comparison
    // is case-sensitive, so "Full" is refused.
    if (!m.error()) {
      if (mode == "full") {
        e.mode = BackupMode::Full;
      } else if (mode == "incremental") {
        e.mode = BackupMode::Incremental;
      } else {
        m.fail(fmt::format("unknown variant `{}`, expected `full` or `incremental`", mode));
      }
    }
    // Read after the mode check, so an unknown mode is reported in preference to a missing udid.
    e.udid = m.text("udid");
    return finish(m, BackupEvent{e});
  }
  if (name == "progress") {
    Members m(j, "struct variant BackupEvent::Progress");
    // The bound is the range of the byte, not 100: 101 is accepted and 256 is an error. The
    // narrowing cast below therefore loses nothing, and the 0 from value_or is used only when
    // finish is about to return the error.
    const auto percent = m.unsigned_in("percent", 255, "u8");
    return finish(m, BackupEvent{BackupEvent::Progress{static_cast<std::uint8_t>(percent.value_or(0))}});
  }
  if (name == "complete") {
    Members m(j, "struct variant BackupEvent::Complete");
    BackupEvent::Complete e;
    e.backup_path = m.text("backupPath");
    e.duration_sec = m.f64("durationSec");
    return finish(m, BackupEvent{e});
  }
  // No Members is needed: this variant has no fields, so whatever else the line holds is ignored.
  if (name == "cancelled") return BackupEvent{BackupEvent::Cancelled{}};
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `started`, `progress`, `complete`, `cancelled`", name));
}

Json to_json(const CheckEnvResult& r) {
  // Json is an ordered type that keeps insertion order, so the sequence of these assignments is
  // the order of the members in the output.
  Json j = Json::object();
  j["platform"] = r.platform;
  j["appleDriverInstalled"] = r.apple_driver_installed;
  j["usbmuxdReachable"] = r.usbmuxd_reachable;
  j["sidecarVersion"] = r.sidecar_version;
  j["pymobiledevice3Version"] = r.pymobiledevice3_version;
  return j;
}

Json to_json(const ValidatePairResult& r) {
  Json j = Json::object();
  j["valid"] = r.valid;
  j["reason"] = optional_json(r.reason);
  return j;
}

Json to_json(const DeviceRecord& r) {
  Json j = Json::object();
  j["udid"] = r.udid;
  j["name"] = r.name;
  j["ios"] = r.ios;
  j["productType"] = r.product_type;
  j["buildVersion"] = optional_json(r.build_version);
  j["serialNumber"] = optional_json(r.serial_number);
  j["willEncrypt"] = r.will_encrypt;
  j["paired"] = r.paired;
  // A known count of zero is written as 0 and an unknown one as null, so the receiver can tell a
  // full disk from a missing figure.
  j["deviceFreeBytes"] = optional_json(r.device_free_bytes);
  j["deviceTotalBytes"] = optional_json(r.device_total_bytes);
  j["deviceRestoreAvailableBytes"] = optional_json(r.device_restore_available_bytes);
  return j;
}

std::string debug_text(const BackupEvent& event) {
  struct Visitor {
    std::string operator()(const BackupEvent::Started& e) const {
      // Doubled braces are fmt escapes for one literal brace. The plain strings in this function,
      // such as the start of Complete, use single ones.
      std::string out = fmt::format("Started {{ mode: {}, udid: ", debug_text(e.mode));
      log::append_value(out, log::Value(e.udid));
      return out + " }";
    }
    std::string operator()(const BackupEvent::Progress& e) const {
      return fmt::format("Progress {{ percent: {} }}", e.percent);
    }
    std::string operator()(const BackupEvent::Complete& e) const {
      std::string out = "Complete { backup_path: ";
      log::append_value(out, log::Value(e.backup_path));
      return out + fmt::format(", duration_sec: {} }}", shortest_f64(e.duration_sec));
    }
    std::string operator()(const BackupEvent::Cancelled&) const { return "Cancelled"; }
  };
  // visit needs an overload for each alternative, so a new event type does not compile until
  // Visitor can print it.
  return std::visit(Visitor{}, event.value);
}

}  // namespace qm::device
