/*
 * Serialises ordered JSON trees to compact or indented text.
 */
#include "json/writer.h"

namespace qm::json {

std::string dump_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& j, int indent) {
  // A negative indent would make `dump` print compactly, so it becomes 0: line breaks without
  // indentation.
  return j.dump(indent < 0 ? 0 : indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm::json
