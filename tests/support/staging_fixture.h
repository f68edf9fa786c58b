#pragma once
// Service tests of the attachment stages: the stand-in, the roaming folder (and with it the retry
// folder) inside the test's scratch folder, a failed-attachment database of the test's own, and a
// folder for the attachment files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "support/service_fixture.h"
#include "support/upload_test_util.h"

namespace qm::test::upload {

class StagingServiceTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    if (const char* old = std::getenv("QUILLMERE_ROAMING_DATA_DIR")) saved_roaming_ = old;
    ::setenv("QUILLMERE_ROAMING_DATA_DIR", (scratch_.path() / "roaming").c_str(), 1);
    previous_env_ = platform::shared_env();
    platform::set_env(nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = fresh_out_db(std::string(info->test_suite_name()) + "_" + info->name() + ".db");
    std::filesystem::create_directories(files_dir());
  }
  void TearDown() override {
    platform::set_env(previous_env_);
    if (saved_roaming_) {
      ::setenv("QUILLMERE_ROAMING_DATA_DIR", saved_roaming_->c_str(), 1);
    } else {
      ::unsetenv("QUILLMERE_ROAMING_DATA_DIR");
    }
    test::ServiceTest::TearDown();
  }

  std::filesystem::path files_dir() const { return scratch_.path() / "files"; }
  std::filesystem::path retry_dir() const {
    return scratch_.path() / "roaming" / "com.vellomar.quillmere" / "retry_media";
  }

  // files_dir()/f{id}.jpg holding "data-{id}".
  std::filesystem::path small_file(std::int64_t id) const {
    const auto path = files_dir() / ("f" + std::to_string(id) + ".jpg");
    std::ofstream(path) << "data-" << id;
    return path;
  }

  std::filesystem::path db_;

 private:
  std::optional<std::string> saved_roaming_;
  std::shared_ptr<platform::Env> previous_env_;
};

}  // namespace qm::test::upload
