#include "net/multipart.h"

#include <utility>

#include <fmt/format.h>

#include "net/mime_type.h"
#include "text/utf8.h"

namespace qm::net {

bool is_valid_content_type(std::string_view text) {
  // The media-type grammar admits no control character outside a quoted string and refuses them
  // inside one; the explicit check keeps that promise independent of the grammar's details.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return is_mime_type(text);
}

void MultipartForm::add_text(std::string name, std::string value) {
  parts_.emplace_back(TextPart{std::move(name), std::move(value)});
}

error::Result<void> MultipartForm::add_file(std::string name, std::string file_name, std::string content_type,
                                            StreamedData data) {
  if (!is_valid_content_type(content_type)) {
    return error::fail(
        error::AppError::parse(fmt::format("invalid MIME type `{}`", text::to_valid_utf8(content_type))));
  }
  // libcurl takes names as C strings: a NUL would cut them short.
  if (name.find('\0') != std::string::npos || file_name.find('\0') != std::string::npos) {
    return error::fail(error::AppError::parse("invalid form part name"));
  }
  parts_.emplace_back(FilePart{std::move(name), std::move(file_name), std::move(content_type), std::move(data)});
  return {};
}

MultipartBody MultipartForm::into_body() && { return MultipartBody{std::exchange(parts_, {})}; }

}  // namespace qm::net
