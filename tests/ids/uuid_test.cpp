/*
 * Draws 200 ids and checks their form and that none repeats.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>
#include <string>

#include "ids/uuid.h"

namespace qm::ids {
namespace {

TEST(Uuid, IsLowerCaseVersion4AndUnique) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which marks
  // the RFC variant.
  const RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(RE2::FullMatch(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace qm::ids
