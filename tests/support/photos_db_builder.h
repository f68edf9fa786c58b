#pragma once
// Writes photo libraries (`Photos.sqlite`) for gallery tests, in the shape a phone's backup holds:
// `ZASSET`, `Z_PRIMARYKEY` and the album join table, with switches for older or odd schemas.
//
//   PhotosDbBuilder b;
//   b.asset({.uuid = "A-1", .created = 100.0, .filename = "IMG_0001.HEIC", .directory = "DCIM/100APPLE"});
//   backup.place_photos(b.write(dir / "Photos.sqlite"));
//   // or, for a library whose log holds frames: b.write_wal(dir / "Photos.sqlite")
//
// Values are written as given: `raw` fields hold an SQL expression (e.g. "'text'" or "x'00'") for rows
// that must fail to map. `raw_sql` runs after the builder's own rows. Failures fail the current test.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

class PhotosDbBuilder {
 public:
  struct Schema {
    bool asset_table = true;
    bool primary_key_table = true;
    std::vector<std::string> drop_asset_columns{};  // required or optional ZASSET columns left out
    bool optional_columns = true;                   // ZLATITUDE, ZLONGITUDE and the other optional ones
  };

  struct Asset {
    std::optional<std::string> uuid{};
    std::optional<double> created{};
    std::optional<std::string> filename{};
    std::optional<std::string> directory{};
    std::optional<double> latitude{};
    std::optional<double> longitude{};
    std::int64_t kind = 0;
    std::int64_t trashed = 0;
    std::int64_t hidden = 0;
    std::optional<std::int64_t> kind_subtype{};
    std::optional<std::int64_t> favorite{};
    std::optional<std::string> raw_created{};  // SQL expression, wins over `created`
    std::optional<std::int64_t> pk{};
  };

  PhotosDbBuilder() = default;
  explicit PhotosDbBuilder(Schema schema) : schema_(std::move(schema)) {}

  // Returns the row's Z_PK.
  std::int64_t asset(Asset asset);
  PhotosDbBuilder& raw_sql(std::string sql);

  // A rollback-journal file, returned for chaining into `place_photos`.
  std::filesystem::path write(const std::filesystem::path& file) const;
  // A database in WAL mode whose rows sit in `file`-wal (copied while the writer is still open, so no
  // checkpoint moves them into the database file). The
  // main file holds the schema and the first `keep_in_db` assets; the rest and `raw_sql` are in the log.
  std::filesystem::path write_wal(const std::filesystem::path& file, std::size_t keep_in_db = 0) const;

 private:
  std::string schema_sql() const;
  std::string asset_sql(const Asset& a) const;

  Schema schema_{};
  std::vector<Asset> assets_{};
  std::vector<std::string> raw_{};
  std::int64_t next_pk_ = 1;
};

}  // namespace qm::test
