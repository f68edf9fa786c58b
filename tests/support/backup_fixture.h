#pragma once
// A device backup folder for reader tests: `Manifest.db` with its `Files(fileID, domain, relativePath,
// flags, file)` table, and blob files under their two-character sub-folders.
//
//   BackupFixture backup;                                   // in a fresh scratch folder
//   auto id = backup.add_file("MediaDomain", "Library/SMS/Attachments/ab/IMG_1.HEIC", "jpeg bytes");
//   backup.place_sms_db(builder);                           // HomeDomain Library/SMS/sms.db
//   manifest::lookup_file_id(backup.manifest_path(), ...);
//
// Identifiers are SHA-1 of "<domain>-<relativePath>" (40 lower-case hex), as a phone's backup names
// them, unless given. Rows are written at once, so readers see them immediately. Failures (and a blob
// whose identifier would leave the folder) fail the current test. Not thread-safe.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "support/temp_folder.h"

namespace qm::test {

class SmsDbBuilder;

class BackupFixture {
 public:
  // Where the databases of a backup live.
  static constexpr std::string_view kHomeDomain = "HomeDomain";
  static constexpr std::string_view kSmsPath = "Library/SMS/sms.db";
  static constexpr std::string_view kAddressBookPath = "Library/AddressBook/AddressBook.sqlitedb";
  static constexpr std::string_view kWhatsAppDomain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
  static constexpr std::string_view kWhatsAppPath = "ChatStorage.sqlite";
  static constexpr std::string_view kCameraRollDomain = "CameraRollDomain";
  static constexpr std::string_view kPhotosPath = "Library/PhotoData/Photos.sqlite";
  static constexpr std::string_view kPhotosMediaPath = "Media/PhotoData/Photos.sqlite";
  static constexpr std::string_view kMediaDomain = "MediaDomain";

  // A backup in a scratch folder of its own (removed with the fixture).
  BackupFixture();
  // A backup in `folder` (created when missing; left in place at destruction).
  explicit BackupFixture(std::filesystem::path folder);
  ~BackupFixture();
  BackupFixture(const BackupFixture&) = delete;
  BackupFixture& operator=(const BackupFixture&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path manifest_path() const { return folder_ / "Manifest.db"; }

  // A manifest row and its blob holding `contents`; returns the identifier.
  std::string add_file(std::string_view domain, std::string_view relative_path, std::string_view contents,
                       std::optional<std::string> file_id = std::nullopt);
  // A manifest row and a copy of `source` as its blob.
  std::string add_file_copy(std::string_view domain, std::string_view relative_path,
                            const std::filesystem::path& source,
                            std::optional<std::string> file_id = std::nullopt);
  // A manifest row only (no blob): for missing blobs and crafted identifiers such as "../../x".
  std::string add_row(std::string_view domain, std::string_view relative_path,
                      std::optional<std::string> file_id = std::nullopt, int flags = 1);
  // A manifest row whose blob is a symbolic link to `target`; returns the identifier.
  std::string add_symlink(std::string_view domain, std::string_view relative_path, const std::filesystem::path& target);
  // A manifest row whose blob's sub-folder is a symbolic link to `outside`, where the blob is written
  // with `contents`; the sub-folder must not exist yet. Returns the identifier.
  std::string add_in_linked_folder(std::string_view domain, std::string_view relative_path,
                                   const std::filesystem::path& outside, std::string_view contents);
  // Many rows in one transaction (identifiers derived), no blobs.
  void add_rows(std::string_view domain, const std::vector<std::string>& relative_paths);

  // The databases of a backup, as blobs under their domain and path.
  std::string place_sms_db(const SmsDbBuilder& builder);
  std::string place_sms_db(const std::filesystem::path& file);
  std::string place_address_book(const std::filesystem::path& file);
  std::string place_whatsapp(const std::filesystem::path& file);
  // Under "Library/PhotoData/..." or, with `media_path`, "Media/PhotoData/...".
  std::string place_photos(const std::filesystem::path& file, bool media_path = false);

  // A database as a phone whose app was writing during the backup leaves it: `older` placed at
  // domain/path in WAL mode, and beside it, as entries of their own ("<path>-wal", "<path>-shm"), a
  // write-ahead log that turns it into `newer` (same schema). The log is written with checkpoints off
  // and the three files are placed while its writer is still open, so whatever `newer` adds or changes
  // is only in the log. Returns the database's identifier.
  std::string add_db_with_wal(std::string_view domain, std::string_view relative_path,
                              const std::filesystem::path& older, const std::filesystem::path& newer);

  // A manifest row's `file` record (e.g. `archived_file_record`, support/plist_builder.h).
  void set_file_record(std::string_view file_id, std::string_view record);

  // SQL on the manifest (e.g. a second table, an index, a broken row).
  void manifest_sql(std::string_view sql);

  // Where a blob of `file_id` lies (same rule as the reader's).
  std::filesystem::path blob(std::string_view file_id) const;
  static std::string file_id_for(std::string_view domain, std::string_view relative_path);

 private:
  void write_blob(const std::string& file_id, std::string_view contents);
  db::Connection& manifest();

  std::unique_ptr<ScratchDir> scratch_;
  std::filesystem::path folder_;
  std::optional<db::Connection> manifest_;
};

}  // namespace qm::test
