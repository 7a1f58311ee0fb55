// A small, strict URL parser for the links a dialog name may be. It splits
// scheme:[//[userinfo@]host[:port]][/path][?query][#fragment] into its parts and rejects
// control characters, malformed percent escapes, a non-numeric port, characters that cannot
// stand in a host name, invalid user information, a missing scheme before a colon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qp::telegram {

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // the text after "scheme:" when it does not start with "/"
  bool hasAuthority = false;
  std::string userinfo;  // percent-decoded
  std::string host;      // percent-decoded, port included: "t.me", "t.me:443", "[::1]:80"
  std::string path;      // percent-decoded
  std::string rawQuery;  // as written, without "?"
  std::string fragment;  // percent-decoded, without "#"

  // The host without its port and without the brackets of an IPv6 literal.
  std::string_view Hostname() const;
};

// Parses `text`. Errors are bare messages such as "invalid URL escape \"%zz\"",
// "invalid port \":x\" after host", "invalid character \" \" in host name",
// "invalid control character in URL", "invalid userinfo", "missing protocol scheme".
Result<Url> ParseUrl(std::string_view text);

// The first value of `key` in a query ("a=1&b=2"): pairs split at "&", key and value
// percent-decoded with "+" read as a blank. A pair that holds ";" or a malformed escape is
// skipped. nullopt when no pair has the key; a key without "=" has the empty value.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace qp::telegram
