#pragma once
// What the fuzz targets share: the input as text, and a private scratch folder for the readers that
// read files (a backup folder with its own Manifest.db, the input written where the reader looks).

#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::fuzz {

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    folder_ = pattern;
    // Readers that reach for the app's own folders (caches, the private temp folder) must find them
    // here, never in the user's home.
    for (const char* name :
         {"QUILLMERE_LOCAL_DATA_DIR", "QUILLMERE_ROAMING_DATA_DIR", "QUILLMERE_HOME_DIR", "QUILLMERE_TEMP_DIR"}) {
      const auto dir = folder_ / "app" / name;
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      if (setenv(name, dir.c_str(), 1) != 0) abort();
    }
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    const auto path = folder_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) abort();
    return path;
  }

  struct BackupFile {
    std::string_view domain;
    std::string_view relative_path;
    std::string_view file_id;
  };

  // A backup in the scratch folder: Manifest.db listing `files`, each with a small blob.
  void write_backup(std::initializer_list<BackupFile> files) const {
    sqlite3* db = nullptr;
    const auto path = (folder_ / "Manifest.db").string();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    const char* schema =
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)";
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    for (const auto& file : files) {
      sqlite3_stmt* insert = nullptr;
      if (sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?1, ?2, ?3, 1, NULL)", -1, &insert, nullptr) != SQLITE_OK)
        abort();
      sqlite3_bind_text(insert, 1, file.file_id.data(), static_cast<int>(file.file_id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, file.domain.data(), static_cast<int>(file.domain.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, file.relative_path.data(), static_cast<int>(file.relative_path.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) abort();
      sqlite3_finalize(insert);
      write(blob_relative(file.file_id), "image bytes");
    }
    sqlite3_close(db);
  }

  // A backup's blob path: <folder>/<first two characters>/<fileID>.
  static std::filesystem::path blob_relative(std::string_view file_id) {
    return std::filesystem::path(std::string(file_id.substr(0, 2))) / std::string(file_id);
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace qm::fuzz
