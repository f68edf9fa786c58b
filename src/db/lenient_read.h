#pragma once
// Reads of one column for the backup readers, where SQLite's dynamic typing lets a phone's database
// hold a value of another storage type than the column declares, or text that is not UTF-8. Unlike
// the strict `Row::get`, these coerce where the meaning is plain and fail only where it is not:
//
//   text_lenient      TEXT with each invalid UTF-8 unit replaced by U+FFFD; a BLOB's bytes the same
//                     way (text stored as a blob); an INTEGER as its decimal digits; NULL nothing.
//                     A REAL is a mapping error.
//   integer_lenient   INTEGER; a REAL that fits 64 bits, without a fraction unless `fraction` says to
//                     drop it (towards minus infinity: a timestamp with sub-units); TEXT that is a whole
//                     decimal integer (white space around it allowed); NULL or empty text nothing.
//                     Anything else is a mapping error (text such as "abc", a BLOB).
//
// Mapping error texts are the strict getters' ("column 2 (`text`): expected TEXT, found REAL").

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"

namespace qm::db {

SqlResult<std::optional<std::string>> text_lenient(const Row& row, int index);
enum class Fraction { refuse, drop };
SqlResult<std::optional<std::int64_t>> integer_lenient(const Row& row, int index, Fraction fraction = Fraction::refuse);

// `text_lenient`, with a value that cannot be read as text taken as NULL: for a name, which its caller
// replaces as it does an absent one rather than lose the row it names.
std::optional<std::string> text_or_absent(const Row& row, int index);

}  // namespace qm::db
