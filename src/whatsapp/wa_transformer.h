#pragma once
// The WhatsApp transformer's shared helpers: the MIME table by file extension (also the media
// upload's content type) and the usable-name test (also the chat listing's). Pure; thread-safe.

#include <optional>
#include <string_view>

namespace qm::whatsapp {

// By the text after the last "." of the whole path (the whole path without one), ASCII lower-cased;
// none for an empty or unknown extension.
std::optional<std::string_view> mime_for_extension(std::string_view path);

// Trimmed of Unicode white space, non-empty, and either not ending in "=" or holding white space (a
// bare base64-like token is no name).
bool is_usable_contact_name(std::string_view name);

}  // namespace qm::whatsapp
