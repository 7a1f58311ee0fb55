/*
 * Turns the text of a numeric IP address into its raw bytes, high byte first, without consulting a
 * resolver. Both parsers walk the text once with an index and return nullopt at the first
 * character that does not fit, so no partial address comes out. The IPv6 parser hands a dotted
 * tail to the IPv4 one and packs the four bytes into two groups.
 */
#include "proxy/address.h"

#include <vector>

namespace qp::proxy {

std::optional<Bytes> ParseIpv4(std::string_view text) {
  Bytes out;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    // Stopping after three digits keeps `value` at 999 or less; a fourth digit then fails the
    // check for a dot or for the end of the text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    // "0" passes but "01" does not, so no part can be read as octal.
    if (pos == start || value > 255 || (pos - start > 1 && text[start] == '0')) return std::nullopt;
    out += static_cast<char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<Bytes> ParseIpv6(std::string_view text) {
  // Groups before and after "::" (at most one), then the gap is filled with zeros.
  std::vector<uint16_t> head, tail;
  bool gap = false;
  size_t pos = 0;
  if (text.starts_with("::")) {
    gap = true;
    pos = 2;
  }
  while (pos < text.size()) {
    std::vector<uint16_t>& groups = gap ? tail : head;
    size_t end = text.find(':', pos);
    std::string_view group = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (group.find('.') != std::string_view::npos) {  // an IPv4 tail ends the address
      if (end != std::string_view::npos) return std::nullopt;
      auto v4 = ParseIpv4(group);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>((static_cast<uint8_t>((*v4)[0]) << 8) | static_cast<uint8_t>((*v4)[1])));
      groups.push_back(static_cast<uint16_t>((static_cast<uint8_t>((*v4)[2]) << 8) | static_cast<uint8_t>((*v4)[3])));
      pos = text.size();
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (char c : group) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      value = static_cast<uint16_t>(value * 16 + d);
    }
    groups.push_back(value);
    if (end == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = end + 1;
    // In "1::2" the first colon ends group "1" and this second one opens the gap; later groups go
    // to `tail`.
    if (pos < text.size() && text[pos] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  size_t count = head.size() + tail.size();
  // With a gap at most seven groups may be written, so "::" stands for at least one zero group.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  // For "2001:db8::1" `head` grows from 2 to 7 groups, and the one in `tail` makes 8.
  head.resize(8 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  Bytes out;
  for (uint16_t g : head) {
    out += static_cast<char>(g >> 8);
    out += static_cast<char>(g & 0xff);
  }
  return out;
}

}  // namespace qp::proxy
