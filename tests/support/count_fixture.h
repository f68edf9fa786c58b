#pragma once
// The count commands' shared fixture: a Modern sms.db with one chat "+15550100" whose eleven messages
// cover what the counts tell apart (visible text, placeholders only, a tab, spaces, a body without
// attachment, a reaction, capitalised and NULL MIME types, a video, an undated message, a missing
// blob), placed in a backup with the attachment files that are present.

#include <cstdint>

#include "support/backup_fixture.h"

namespace qm::test {

struct CountFixtureIds {
  std::int64_t m1 = 0;   // "hello"
  std::int64_t m11 = 0;  // "gone", the highest row
};

inline constexpr const char* kCountChat = "+15550100";

// Totals 7 visible and 3 media; 6 visible dated from 1980 on. Media dates (Unix):
// 2022-03-01T08:00:03Z and 08:00:04Z; the missing JPEG's 2022-05-01T12:00:00Z.
CountFixtureIds place_count_fixture(BackupFixture& backup);

}  // namespace qm::test
