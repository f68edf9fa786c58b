// A backup's WhatsApp store (ChatStorage.sqlite): the input is the database file; rows and media
// paths are read and resolved through a fixed Manifest.db.
#include "fuzz/fuzz_input.h"
#include "whatsapp/wa_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::fuzz::Scratch scratch;
  [[maybe_unused]] static const bool backup_ready =
      (scratch.write_backup({{qm::whatsapp::kWaMediaDomain, "Message/Media/a/b/photo.jpg",
                              "89abcdef0123456789abcdef0123456789abcdef"}}), true);
  const auto store = scratch.write("ChatStorage.sqlite", qm::fuzz::input_text(data, size));
  (void)qm::whatsapp::wa_parser::parse(scratch.folder().string(), store.string(), 0, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt);
  return 0;
}
