/*
 * Turns each device event payload into a JSON object, one overload per payload type, with nested
 * records and enums going through their own conversions. Absent optionals become explicit nulls,
 * so a reader finds the same keys in every event of a kind.
 */
#include "device/events.h"

#include <cmath>

namespace qm::device {

Json to_json(const DeviceStatusPayload& payload) {
  Json j = Json::object();
  j["state"] = to_string(payload.state);
  j["device"] = payload.device ? to_json(*payload.device) : Json(nullptr);
  // Both branches are wrapped in Json so that the conditional has a single type.
  j["errorCode"] = payload.error_code ? Json(*payload.error_code) : Json(nullptr);
  j["errorDetail"] = payload.error_detail ? Json(*payload.error_detail) : Json(nullptr);
  return j;
}

Json to_json(const BackupProgressPayload& payload) {
  Json j = Json::object();
  j["phase"] = to_string(payload.phase);
  j["percent"] = payload.percent;
  j["mode"] = payload.mode ? Json(to_string(*payload.mode)) : Json(nullptr);
  return j;
}

Json to_json(const BackupReconnectingPayload& payload) {
  Json j = Json::object();
  j["attempt"] = payload.attempt;
  j["maxAttempts"] = payload.max_attempts;
  j["errorCode"] = payload.error_code;
  return j;
}

Json to_json(const BackupCompletePayload& payload) {
  Json j = Json::object();
  j["backupPath"] = payload.backup_path;
  // JSON has no number for NaN or infinity, so null is stored in their place.
  j["durationSec"] = std::isfinite(payload.duration_sec) ? Json(payload.duration_sec) : Json(nullptr);
  j["udid"] = payload.udid;
  return j;
}

Json to_json(const BackupErrorPayload& payload) {
  Json j = Json::object();
  j["errorCode"] = payload.error_code;
  j["detail"] = payload.detail;
  j["isRetryable"] = payload.is_retryable;
  return j;
}

Json to_json(const AppleInstallProgressPayload& payload) {
  Json j = Json::object();
  j["stage"] = payload.stage;
  // An 8-bit integer is stored as a number, not a character: 45 is written as 45.
  j["percent"] = payload.percent;
  j["bytesDownloaded"] = payload.bytes_downloaded;
  j["totalBytes"] = payload.total_bytes;
  return j;
}

}  // namespace qm::device
