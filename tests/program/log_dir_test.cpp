/*
 * Walks log_dir() down its fallbacks by taking folders away from the fake environment: local data
 * first, then the temp folder, then an empty path when neither can be had.
 */
#include "program/log_dir.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "log/logging_fixture.h"
#include "support/temp_folder.h"

namespace qm::program {
namespace {

using log::Logging;

TEST_F(Logging, LogDirFromKnownFolders) {
  test::TempFolder temp;
  EXPECT_EQ(log_dir(), temp.local() / "Quillmere" / "logs");
  temp.env().local_data = std::nullopt;
  EXPECT_EQ(log_dir(), temp.tmp() / "Quillmere" / "logs");
  temp.env().fail_temp("no temp");
  EXPECT_EQ(log_dir(), std::filesystem::path());
}

}  // namespace
}  // namespace qm::program
