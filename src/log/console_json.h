// How the console form of the log shows a raw JSON field value.
#pragma once

#include <string>
#include <string_view>

namespace qp::log {

// A string shows as its text (quoted when it needs to be, see NeedsQuotes), a number exactly
// as written (without surrounding white space), anything else as compact JSON: object keys
// sorted by their bytes, a key given twice with its last value, no escapes beyond quotation
// mark, backslash and control characters, integers in decimal and other numbers in their
// shortest round-trip digits like %g (".0" after a whole number, an exponent below 1e-4 and
// from 1e16 on).
// Text that is not strict JSON (also: invalid UTF-8 or a lone surrogate escape inside a
// string) shows as text, so nothing is lost.
std::string ConsoleRawJson(std::string_view raw);

}  // namespace qp::log
