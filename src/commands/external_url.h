#pragma once
// Opens a link outside the application with the desktop's default handler, only when its text starts
// with one of `kAllowedUrlPrefixes` (byte for byte, case-sensitive; nothing else is parsed). A refused
// link is logged and never reaches the opener; an accepted one is handed over unchanged, as one
// argument, never through a shell.
//
// Thread-safety: stateless; the opener decides what may run concurrently.

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "platform/opener.h"

namespace qm::commands {

inline constexpr std::array<std::string_view, 5> kAllowedUrlPrefixes = {
    "https://", "http://", "mailto:", "ms-windows-store://", "x-apple.systempreferences:"};

bool is_allowed_external_url(std::string_view url);

// Null once `opener` took the link; Other for a refused scheme, Io "open_external_url: …" when the
// opener fails.
error::Result<nlohmann::ordered_json> open_external_url(const std::string& url, platform::Opener& opener);

}  // namespace qm::commands
