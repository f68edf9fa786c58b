#pragma once
// The stand-in's reader of streamed multipart/form-data bodies, shared by the endpoint families that
// take files. Each part becomes {"name", "filename", "content_type", "length", "sha256", "value"}
// (null where a kind of part has none): file parts are hashed (SHA-256) as they arrive and never held;
// text values are kept up to 64 KiB. The result is {"parts": [...], "body_complete": bool} (false when
// the client stopped sending), plus "multipart": false for a body of another type.

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fakes/service/router.h"

namespace qm::fake {

struct FormReadOptions {
  std::uint64_t throttle_bytes_per_s = 0;  // 0: as fast as it comes
  bool hash_files = true;                  // false: only count file bytes (benchmarks)
};

nlohmann::ordered_json read_multipart_form(StopSignal& stop, const httplib::Request& req,
                                           const httplib::ContentReader& content, const FormReadOptions& options);

// Why the parts read do not form consecutive item groups named `names` in that order (the "files"
// part a file part, the others text parts), or nothing when they do.
std::optional<std::string> check_part_order(const nlohmann::ordered_json& parts, std::span<const std::string_view> names);

}  // namespace qm::fake
