/*
 * Exercises the two helpers with input whose exact result is known. Whole pages go through
 * insert_bridge_shim and come back compared character for character, so nothing but the added tag
 * may change. load_dialog_answers works on a real file in the fixture's temporary folder: good
 * content first, then bad content written over the same path, then a path that was not written.
 */
#include "shell/serve/bridge_shim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/serve/serve_backend.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace qm::shell::serve {
namespace {

constexpr std::string_view kTag = R"(<script src="/__qm/bridge.js"></script>)";

TEST(BridgeShim, GoesFirstIntoTheHeadOfEveryPage) {
  const struct {
    std::string html;
    std::string expected;
  } cases[] = {
      {"<!doctype html><html><head><meta charset=\"utf-8\"></head></html>",
       "<!doctype html><html><head>" + std::string(kTag) + "<meta charset=\"utf-8\"></head></html>"},
      {"<HTML><HEAD lang=\"en\"><title>x</title></HEAD></HTML>",
       "<HTML><HEAD lang=\"en\">" + std::string(kTag) + "<title>x</title></HEAD></HTML>"},
      // <header> is not <head>.
      {"<html><header>h</header><head></head></html>", "<html><header>h</header><head>" + std::string(kTag) + "</head></html>"},
      {"<!doctype html><html lang=\"en\"><body>b</body></html>",
       "<!doctype html><html lang=\"en\"><head>" + std::string(kTag) + "</head><body>b</body></html>"},
      {"<!DOCTYPE html><p>b</p>", "<!DOCTYPE html><head>" + std::string(kTag) + "</head><p>b</p>"},
      {"<p>b</p>", "<head>" + std::string(kTag) + "</head><p>b</p>"},
      {"", "<head>" + std::string(kTag) + "</head>"},
  };
  // The tag follows the whole opening head tag, attributes included. Without one, a head is made
  // after the html tag, else after the doctype, else at the very start, so an empty page still
  // gets the script.
  for (const auto& c : cases) EXPECT_EQ(insert_bridge_shim(c.html), c.expected) << c.html;
}

class DialogAnswersFile : public test::TempFolderTest {};

TEST_F(DialogAnswersFile, IsAListOfPathsOrNulls) {
  const auto file = temp_.root() / "answers.json";
  test::write_file(file, R"(["/srv/a", null, "/srv/b"])");
  const auto answers = load_dialog_answers(file);
  ASSERT_TRUE(answers.has_value()) << answers.error().message;
  EXPECT_EQ(*answers, (DialogAnswers{"/srv/a", std::nullopt, "/srv/b"}));

  // An object, a number among the paths, cut-off JSON and an empty file all end in the same
  // message.
  for (const std::string_view bad : {R"({"a":1})", R"(["/srv/a", 7])", "[", ""}) {
    test::write_file(file, bad);
    const auto refused = load_dialog_answers(file);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message, "the dialog answers file " + file.string() + " must hold a JSON list of paths or nulls");
  }
  EXPECT_EQ(load_dialog_answers(temp_.root() / "missing.json").error().message,
            "cannot read the dialog answers file " + (temp_.root() / "missing.json").string());
}

}  // namespace
}  // namespace qm::shell::serve
