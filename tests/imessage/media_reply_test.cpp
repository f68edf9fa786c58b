/*
 * Checks how the service's reply to a media upload becomes one outcome per attachment. The reply
 * text is read into records, the records are digested into a failure list and a map of uploaded
 * ids, and classify_attachment_outcome looks an id up in both. Most reply shapes come from fixture
 * files, so a new case needs only a new file; the other tests cover unknown fields and the entries
 * made for files missing on disk.
 */
#include "imessage/media_reply.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/upload_test_util.h"

namespace qm::imessage {

// Found by gtest through the argument's namespace.
std::ostream& operator<<(std::ostream& os, const AttachmentOutcome& o) {
  // The switch has no default, so a compiler can warn when a new kind is added without a text
  // here.
  switch (o.kind) {
    case AttachmentOutcome::Kind::Uploaded: return os << "Uploaded";
    case AttachmentOutcome::Kind::FileMissing: return os << "FileMissing";
    case AttachmentOutcome::Kind::Rejected: return os << "Rejected(" << o.reason << ")";
  }
  // Reached only for a value outside the three kinds, which prints nothing.
  return os;
}

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace test::upload;

// Reads a pair such as ["Rejected", "bad"]. Any first word other than the two tested here is taken
// as a rejection, and then the second element must exist, or at() throws.
AttachmentOutcome outcome_from(const ordered_json& j) {
  const auto kind = j.at(0).get<std::string>();
  if (kind == "Uploaded") return AttachmentOutcome::Uploaded();
  if (kind == "FileMissing") return AttachmentOutcome::FileMissing();
  return AttachmentOutcome::Rejected(j.at(1).get<std::string>());
}

// Each "<case>.expect.json" may hold "classify" (id -> [outcome, reason]), "uploaded" (the whole
// uploaded map) and, for refusals, "error" (a text the reader's error contains).
TEST(MediaUploadReply, Corpus) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fixture_path("media_reply"))) {
    const auto name = entry.path().filename().string();
    // An expectation file also ends in .json, so it has to be excluded by its longer ending or it
    // would be run as a case.
    if (name.ends_with(".json") && !name.ends_with(".expect.json")) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the cases run in the same order everywhere.
  std::sort(files.begin(), files.end());
  // Without this check an empty fixture folder would let the test pass with nothing tested.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    fs::path expect_file = file;
    // Only the last extension is replaced, so read-a.json pairs with read-a.expect.json. With no
    // such file the object is empty, and the case checks only that the reply is read or refused.
    expect_file.replace_extension(".expect.json");
    const ordered_json expect = fs::exists(expect_file) ? ordered_json::parse(read_file(expect_file)) : ordered_json::object();
    const auto reply = read_media_upload_response(read_file(file));
    if (name.starts_with("refuse-")) {
      ASSERT_FALSE(reply);
      if (expect.contains("error")) {
        EXPECT_NE(reply.error().message.find(expect["error"].get<std::string>()), std::string::npos)
            << reply.error().message;
      }
      continue;
    }
    // A name with neither prefix stops the whole test, so a misnamed case cannot go unnoticed.
    ASSERT_TRUE(name.starts_with("read-")) << "case files are named read-* or refuse-*";
    ASSERT_TRUE(reply) << reply.error().message;
    const auto digest = digest_media_upload_response(*reply);
    if (expect.contains("classify")) {
      // JSON keys are strings, so the ids are written as text and converted back with stoll, which
      // throws on a key that is not a number.
      for (const auto& [id, outcome] : expect["classify"].items()) {
        EXPECT_EQ(classify_attachment_outcome(std::stoll(id), digest.failures, digest.uploaded), outcome_from(outcome))
            << "id " << id;
      }
    }
    if (expect.contains("uploaded")) {
      std::unordered_map<std::int64_t, std::string> uploaded;
      for (const auto& [id, url] : expect["uploaded"].items()) uploaded[std::stoll(id)] = url.get<std::string>();
      // Comparing the whole map also catches an uploaded id that the case did not expect, which
      // the checks by id above would miss.
      EXPECT_EQ(digest.uploaded, uploaded);
    }
  }
}

TEST(MediaUploadReply, RecordsKeepFieldsAndExtras) {
  // Each of the three levels has one unknown key: x in the reply, w in the result and v in the
  // error. Each must end up in the extra of its own record, with the known keys left out.
  const auto reply = read_media_upload_response(
      R"({"success":true,"message":null,"x":[1],"results":[{"attachment_id":-4,"success":true,"s3_url":"u","error":null,"w":{}}],
          "errors":[{"attachment_id":5,"error":"e","v":"t"}]})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(reply->message, std::nullopt);
  EXPECT_EQ(ordered_json(reply->extra).dump(), R"({"x":[1]})");
  ASSERT_EQ(reply->results.size(), 1u);
  EXPECT_EQ(reply->results[0].attachment_id, -4);
  EXPECT_EQ(reply->results[0].s3_url, "u");
  EXPECT_EQ(ordered_json(reply->results[0].extra).dump(), R"({"w":{}})");
  ASSERT_EQ(reply->errors.size(), 1u);
  EXPECT_EQ(ordered_json(reply->errors[0].extra).dump(), R"({"v":"t"})");
}

TEST(MediaUploadReply, MissingFileEntriesBecomeFileMissing) {
  const std::vector<std::int64_t> ids{4, 5};
  const auto entries = missing_file_entries(ids);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].attachment_id, 4);
  EXPECT_EQ(entries[1].attachment_id, 5);
  for (const auto& e : entries) {
    EXPECT_EQ(e.error, "file missing on disk (temp dir cleared)");
    EXPECT_TRUE(e.extra.empty());
  }

  // Appended to a reply that confirmed 4, only 5 is missing.
  auto reply = read_media_upload_response(R"({"results":[{"success":true,"attachment_id":4,"s3_url":"u4"}]})").value();
  // Id 4 now has both a success and an error entry, and the success wins. Id 5 has only the error,
  // whose text makes it FileMissing and not Rejected.
  reply.errors.insert(reply.errors.end(), entries.begin(), entries.end());
  const auto d = digest_media_upload_response(reply);
  EXPECT_EQ(classify_attachment_outcome(4, d.failures, d.uploaded), AttachmentOutcome::Uploaded());
  EXPECT_EQ(classify_attachment_outcome(5, d.failures, d.uploaded), AttachmentOutcome::FileMissing());
}

}  // namespace
}  // namespace qm::imessage
