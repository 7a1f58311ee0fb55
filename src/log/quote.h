// Double-quoted text with backslash escapes, as shown to people: on the console log and in
// error messages that quote a value ("invalid value \"x\" for flag -app-id: ...").
#pragma once

#include <string>
#include <string_view>

namespace qp::log {

// Appends `s` in double quotes: " and \ escaped with a backslash, \a \b \f \n \r \t \v for
// those controls, other non-printable characters as \xHH (control bytes and bytes that are not
// well-formed UTF-8), \uHHHH or \UHHHHHHHH; printable non-ASCII text is kept as it is.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);

// Whether the console shows `s` in quotes: it holds a blank or another byte below 0x21, a
// double quote, a backslash or a byte above 0x7E.
bool NeedsQuotes(std::string_view s);

}  // namespace qp::log
