// A backup's message database (sms.db): the input is the database file; rows, bodies and
// attachment paths are read and resolved through a fixed Manifest.db.
#include "fuzz/fuzz_input.h"
#include "imessage/sms_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::fuzz::Scratch scratch;
  [[maybe_unused]] static const bool backup_ready = (scratch.write_backup({{"MediaDomain",
      "Library/SMS/Attachments/ab/IMG_1.HEIC", "0123456789abcdef0123456789abcdef01234567"}}), true);
  const auto db = scratch.write("sms.db", qm::fuzz::input_text(data, size));
  qm::imessage::SmsParseOptions options;
  options.resolve_attachments = true;
  (void)qm::imessage::sms_parser::parse(scratch.folder(), db, options);
  return 0;
}
