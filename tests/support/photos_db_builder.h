#pragma once
// Writes photo libraries (`Photos.sqlite`) for gallery tests, in the shape a phone's backup holds:
// `ZASSET`, `Z_PRIMARYKEY`, albums and folders (`ZGENERICALBUM`) with their join table, memories
// (`ZMEMORY`) with theirs, and day highlights (`ZPHOTOSHIGHLIGHT`), with switches for older or odd
// schemas.
//
//   PhotosDbBuilder b;
//   auto pk = b.asset({.uuid = "A-1", .created = 100.0, .filename = "IMG_0001.HEIC", .directory = "DCIM/100APPLE"});
//   b.album({.title = "Trip", .assets = {pk}});
//   backup.place_photos(b.write(dir / "Photos.sqlite"));
//   // or, for a library whose log holds frames: b.write_wal(dir / "Photos.sqlite")
//
// Entities: Asset 3, Album 26, GenericAlbum 27, Memory 40. The album join table is "Z_26ASSETS"
// (Z_26ALBUMS, Z_3ASSETS), the memory one "Z_3MEMORIESBEINGCURATEDASSETS" (Z_3CURATEDASSETS,
// Z_40MEMORIESBEINGCURATEDASSETS). Values are written as given: `raw` fields hold an SQL expression
// (e.g. "'text'" or "x'00'") for rows that must fail to map. `raw_sql` runs after the builder's own rows.
// Failures fail the current test; `BulkWriter` reports them instead (for tools).

#include <cstdint>
#include <filesystem>
#include <memory>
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
    bool optional_columns = true;  // ZASSET's ZLATITUDE, ZLONGITUDE, ZKINDSUBTYPE, ZFAVORITE, ZAVALANCHEUUID
    bool highlight_column = true;  // ZASSET.ZHIGHLIGHTBEINGASSETS
    bool album_table = true;
    // "" leaves it out; a name other than the default is found only by the name scan.
    std::string album_join_table = "Z_26ASSETS";
    bool memory_table = true;
    bool memory_join = true;
    bool highlight_table = true;
    std::vector<std::string> drop_columns{};  // "ZMEMORY.ZSTARTDATE", "ZGENERICALBUM.ZPARENTFOLDER", …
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
    std::optional<std::string> burst{};           // ZAVALANCHEUUID
    std::optional<std::int64_t> highlight{};      // ZHIGHLIGHTBEINGASSETS
    std::optional<std::string> raw_created{};     // SQL expression, wins over `created`
    std::optional<std::int64_t> pk{};
  };

  struct Album {
    std::optional<std::string> title{};
    std::int64_t kind = 2;  // 4000: folder
    std::optional<std::int64_t> parent{};
    std::int64_t trashed = 0;
    std::vector<std::int64_t> assets{};  // join rows, in order
    std::optional<std::int64_t> pk{};
  };

  struct Memory {
    std::optional<std::string> uuid{};
    std::optional<std::string> title{};
    std::optional<std::string> subtitle{};
    std::int64_t rejected = 0;
    std::optional<double> start{};
    std::vector<std::int64_t> assets{};
    std::optional<std::int64_t> pk{};
  };

  struct Highlight {  // members are set on the assets (`Asset::highlight`)
    std::optional<std::string> title{};
    std::optional<std::string> subtitle{};
    std::int64_t kind = 0;
    std::optional<double> start{};
    std::optional<std::int64_t> pk{};
  };

  PhotosDbBuilder() = default;
  explicit PhotosDbBuilder(Schema schema) : schema_(std::move(schema)) {}

  // Each returns the row's Z_PK.
  std::int64_t asset(Asset asset);
  std::int64_t album(Album album);
  std::int64_t memory(Memory memory);
  std::int64_t highlight(Highlight highlight);
  PhotosDbBuilder& raw_sql(std::string sql);

  // A rollback-journal file, returned for chaining into `place_photos`.
  std::filesystem::path write(const std::filesystem::path& file) const;
  // A database in WAL mode whose rows sit in `file`-wal (copied while the writer is still open, so no
  // checkpoint moves them into the database file). The main file holds the schema and the first
  // `keep_in_db` assets; the rest, the collections and `raw_sql` are in the log.
  std::filesystem::path write_wal(const std::filesystem::path& file, std::size_t keep_in_db = 0) const;

  // Streams rows into a fresh library inside one transaction, for files too large to keep in memory.
  class BulkWriter {
   public:
    explicit BulkWriter(const std::filesystem::path& file);
    BulkWriter(const std::filesystem::path& file, Schema schema);
    ~BulkWriter();
    BulkWriter(const BulkWriter&) = delete;
    BulkWriter& operator=(const BulkWriter&) = delete;

    void asset(const Asset& asset);  // `pk` required
    void album(const Album& album);
    void memory(const Memory& memory);
    void highlight(const Highlight& highlight);
    void exec(const std::string& sql);
    // True when every step and the commit succeeded; otherwise `error()` names the first failure.
    bool commit();
    const std::string& error() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

 private:
  std::string assets_sql(std::size_t from, std::size_t to) const;
  std::string collections_and_raw_sql() const;

  Schema schema_{};
  std::vector<Asset> assets_{};
  std::vector<Album> albums_{};
  std::vector<Memory> memories_{};
  std::vector<Highlight> highlights_{};
  std::vector<std::string> raw_{};
  std::int64_t next_pk_ = 1;
  std::int64_t next_album_pk_ = 1;
  std::int64_t next_memory_pk_ = 1;
  std::int64_t next_highlight_pk_ = 1;
};

}  // namespace qm::test
