#include "whatsapp/wa_transformer.h"

#include <gtest/gtest.h>

namespace qm::whatsapp {
namespace {

TEST(WaTransformer, MimeForExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Media/IMG.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},    {"x.HEIF", "image/heic"},
      {"v.3GPP", "video/3gpp"},         {"clip.webm", "video/webm"}, {"voice.Opus", "audio/opus"},
      {"a.m4a", "audio/mp4"},           {"a.jpeg.mov", "video/quicktime"},
      {"dir.v1/file", nullptr},          // the last "." of the whole path
      {"mp3", "audio/mpeg"},             // no "." at all: the whole path
      {"file.", nullptr},               {"doc.docx", nullptr},       {"", nullptr},
  };
  for (const auto& [path, mime] : cases) {
    SCOPED_TRACE(path);
    const auto got = mime_for_extension(path);
    if (mime == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, mime);
    }
  }
}

TEST(WaTransformer, UsableContactName) {
  const std::pair<const char*, bool> cases[] = {
      {"Sam", true},        {"  Sam  ", true},         {"Sam =", true},
      {"QUJDRGVmZ2g0==", false}, {"  abc=\t", false},  {"", false},
      {" \xE2\x80\x83 ", false},  // em space only
      {"a\xE2\x80\x83=", true},   // a Unicode space inside
  };
  for (const auto& [name, usable] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_usable_contact_name(name), usable);
  }
}

}  // namespace
}  // namespace qm::whatsapp
