#pragma once
// Redaction of signed storage URLs in log text. Replaced by "[REDACTED_S3_URL]", in any letter case:
//  - "s3://" followed by one or more URL characters;
//  - "http://" or "https://" followed by a run of URL characters that contains "amazonaws.com" (Amazon
//    Web Services' domain), "cloudfront.net" (Amazon CloudFront's) or a signing key "X-Amz-Signature",
//    "X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires" or "X-Amz-SignedHeaders";
//    the whole run goes.
// A URL character is anything but Unicode white space, the quotes, < > [ ] { } , \ and ")".
// The pattern is compiled once, on first use; a failure to compile aborts the process.
//
// Thread-safety: safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::log {

inline constexpr std::string_view kRedactedS3Url = "[REDACTED_S3_URL]";

std::string redact_s3_urls(std::string_view text);

// Redacts `text` from byte `from` on, in place. Returns whether anything was replaced.
bool redact_s3_urls_in_place(std::string& text, std::size_t from = 0);

}  // namespace qm::log
