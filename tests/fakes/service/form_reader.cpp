/*
 * Turns a multipart body into a JSON list of parts while it is still arriving, so file bytes pass
 * through a hash and are not stored. The library's content reader calls back at each part's header
 * and then with that part's data; a PartReader holds the part in progress and becomes a JSON entry
 * when the next header or the end of the body comes. A separate check compares the finished parts
 * with a repeating pattern of names.
 */
#include "fakes/service/form_reader.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "text/utf8.h"

namespace qm::fake {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxFormTextValue = 64 * 1024;

struct FormDigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string form_hex(const unsigned char* data, unsigned len) {
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// One part as it arrives.
struct PartReader {
  Json entry;
  bool file = false;
  std::unique_ptr<EVP_MD_CTX, FormDigestDeleter> digest;
  std::string value;
  std::uint64_t length = 0;

  // Fills in the placeholders set at the part's header; a file keeps a null value, a text part a
  // null sha256. It finalizes the digest and moves entry out, so it may run only once per part.
  Json finish() {
    entry["length"] = length;
    if (digest) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(digest.get(), md, &len);
      entry["sha256"] = form_hex(md, len);
    }
    if (!file) entry["value"] = text::to_valid_utf8(value);
    return std::move(entry);
  }
};

}  // namespace

Json read_multipart_form(StopSignal& stop, const httplib::Request& req, const httplib::ContentReader& content,
                         const FormReadOptions& options) {
  using Clock = std::chrono::steady_clock;
  Json parts = Json::array();
  if (!req.is_multipart_form_data()) {
    // The body is read and dropped; body_complete is reported as false whatever arrived.
    content([](const char*, std::size_t) { return true; });
    return Json{{"parts", parts}, {"body_complete", false}, {"multipart", false}};
  }
  std::optional<PartReader> current;
  auto close_part = [&] {
    if (current) parts.push_back(current->finish());
    current.reset();
  };
  const auto started = Clock::now();
  std::uint64_t received = 0;
  const bool complete = content(
      [&](const httplib::MultipartFormData& head) {
        close_part();
        current.emplace();
        current->file = !head.filename.empty();
        current->entry = Json{
            {"name", text::to_valid_utf8(head.name)},
            {"filename", current->file ? Json(text::to_valid_utf8(head.filename)) : Json(nullptr)},
            {"content_type", head.content_type.empty() ? Json(nullptr) : Json(text::to_valid_utf8(head.content_type))},
            {"length", 0},
            {"sha256", nullptr},
            {"value", nullptr}};
        if (current->file && options.hash_files) {
          current->digest.reset(EVP_MD_CTX_new());
          EVP_DigestInit_ex(current->digest.get(), EVP_sha256(), nullptr);
        }
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (current) {
          current->length += n;
          if (current->digest) EVP_DigestUpdate(current->digest.get(), data, n);
          // Text past the cap is dropped but still counted: a 70,000-byte value gives length 70000
          // and keeps 65,536 bytes.
          if (!current->file && current->value.size() < kMaxFormTextValue) {
            current->value.append(data, std::min(n, kMaxFormTextValue - current->value.size()));
          }
        }
        received += n;
        if (options.throttle_bytes_per_s > 0) {
          // Pacing is measured from the start of the read, so rounding does not add up: at
          // 1,000,000 bytes/s, 250,000 received bytes are due after 250 ms. A false from the wait
          // ends the read.
          const auto due = started + std::chrono::microseconds(received * 1'000'000 / options.throttle_bytes_per_s);
          const auto now = Clock::now();
          if (due > now && !stop.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) {
            return false;
          }
        }
        return true;
      });
  // No header follows the last part, so it is closed here, even when the body broke off inside it.
  close_part();
  return Json{{"parts", parts}, {"body_complete", complete}};
}

std::optional<std::string> check_part_order(const Json& parts, std::span<const std::string_view> names) {
  // names is the divisor and must not be empty. Zero parts pass; with three names, 7 parts leave 1
  // over and are refused.
  if (parts.size() % names.size() != 0) {
    return fmt::format("expected {} parts per item, got {} parts", names.size(), parts.size());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& want = names[i % names.size()];
    if (parts[i]["name"] != want) {
      return fmt::format("part {} is `{}`, expected `{}`", i + 1, parts[i]["name"].get<std::string>(), want);
    }
    const bool file = !parts[i]["filename"].is_null();
    if (file != (want == "files")) return fmt::format("part {} (`{}`) has the wrong kind", i + 1, want);
  }
  return std::nullopt;
}

}  // namespace qm::fake
