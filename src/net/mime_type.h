#pragma once
// Syntax checks for the tokens that go into request heads: media types and header fields. A value
// that passes can be written into a request head as it is (no CR, LF or NUL can get through).
// Pure, thread-safe.

#include <string_view>

namespace qm::net {

// A media type as HTTP writes it: type "/" subtype, then parameters `; name=value` (value a token or
// a quoted string), with optional blanks around each ";". "text/plain; charset=utf-8" passes;
// "not a type", "image/", "text/plain; charset" do not.
bool is_mime_type(std::string_view text);

// An HTTP token (header names, media type parts): one or more of ALPHA DIGIT !#$%&'*+-.^_`|~
bool is_http_token(std::string_view text);

// A header value: visible ASCII, blanks, tabs and bytes from 0x80 up; no control characters.
bool is_header_value(std::string_view text);

}  // namespace qm::net
