#pragma once
// The small named backup the browser scripts (and hand tests of the selection and sync screens) use:
//
//   OUT/backup: Manifest.db and Info.plist ("Test Phone"); an sms.db with the chats "Dana" (5 texts),
//   "Sam" (3 texts) and the group "Book club" (Dana, Sam and Lee: 4 texts, then 1 image in a message of
//   its own, its JPEG in the backup); an address book naming Dana, Sam and Lee; a WhatsApp store with
//   "Priya" (4 texts); a photo library with 3 photos, each JPEG file in the backup.
//
// Dates are fixed (2026-11-02 from 09:00 UTC, one message a minute), so runs give the same files but
// for their times on disk. Returns false with `error` set when a file cannot be written.

#include <filesystem>
#include <string>

namespace qm::test {

bool write_e2e_backup(const std::filesystem::path& out, std::string& error);

}  // namespace qm::test
