#pragma once
// A multipart/form-data form for `HttpClient::send`: text parts (a name and a value) and file parts
// (a name, a file name, a content type and a body of declared length that the client pulls piece by
// piece while it writes the request). The client sends the form with libcurl's `curl_mime`, file
// parts through `curl_mime_data_cb`, so no file is ever held whole in memory. libcurl percent-encodes
// `"`, CR and LF in part and file names.
//
//   MultipartForm form;
//   form.add_text("attachment_ids", "42");
//   if (auto added = form.add_file("files", "IMG_1.jpg", "image/jpeg", body.stream()); !added) ...;
//   request.body = std::move(form).into_body();
//
// A refused part leaves the form as it was. Plain value; one thread at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "net/request.h"

namespace qm::net {

// The content types a file part may carry: `type/subtype` made of tokens, then RFC 2045 parameters
// (`; name=value`, the value a token or a quoted string), with blanks around ";". Control characters
// (CR and LF among them) and anything else are refused, so the value can go into a part head as it
// is. "image/jpeg" and "text/vcard; charset=utf-8" pass; "noslash", "a/b c" and "" do not.
bool is_valid_content_type(std::string_view text);

class MultipartForm {
 public:
  void add_text(std::string name, std::string value);

  // A Parse error saying why the part was refused ("invalid MIME type `x`", "invalid form part name").
  error::Result<void> add_file(std::string name, std::string file_name, std::string content_type, StreamedData data);

  std::size_t size() const { return parts_.size(); }
  bool empty() const { return parts_.empty(); }
  const std::vector<FormPart>& parts() const { return parts_; }

  // The request body; the form is left empty.
  MultipartBody into_body() &&;

 private:
  std::vector<FormPart> parts_;
};

}  // namespace qm::net
