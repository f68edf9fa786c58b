// The strict JSON reader every record reader starts from.
#include "fuzz/fuzz_input.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qm::fuzz::input_text(data, size);
  if (auto value = qm::json::parse_strict(text)) (void)qm::json::dump_compact(*value);
  (void)qm::json::parse_reporting_duplicates(text);
  (void)qm::json::top_level_members(text);
  // The quick check stands in for the parser's verdict on request lines.
  if (qm::json::is_valid_json(text) != nlohmann::ordered_json::accept(text)) __builtin_trap();
  return 0;
}
