#pragma once
// The host identifier of the start line and the support bundle: a stable, non-reversible tag for the
// machine, so logs from one computer can be told apart without showing its name.
// "h_" + lower-case hex (no leading zeros) of SipHash-1-3 with keys (0, 0) over the host name's UTF-8
// bytes followed by one 0xFF byte. Without a usable host name (absent or not valid UTF-8) the text
// "unknown" is hashed in its place. Thread-safe.

#include <optional>
#include <string>

namespace qm::ids {

std::string host_id_for(const std::optional<std::string>& host_name);

// The identifier of this machine, from `platform::env().host_name()`.
std::string host_id();

}  // namespace qm::ids
