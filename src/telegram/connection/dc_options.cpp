/*
 * Holds the data-centre records that connections dial and brings three sources of them into one
 * form, DcOptionRecord: the built-in table, a comma-separated text list and the config a server
 * sends. HomeConnection starts from the table or the text list and puts a config's non-empty list
 * in its place. ChooseAddresses reads whichever list is current and turns the records of one data
 * centre into endpoints in dialling order. The one thing kept between calls is the built-in table.
 */
#include "telegram/connection/dc_options.h"
#include "tl/names.h"

#include <algorithm>

namespace qp::telegram {
namespace {

// Sets only what differs between the built-in rows, plus the shared port 443. The other fields
// keep the record's defaults, so flags stays 0 and secret unset even on rows marked static or
// ipv6.
DcOptionRecord Option(int32_t id, const char* ip, bool isStatic, bool ipv6, bool mediaOnly) {
  DcOptionRecord o;
  o.id = id;
  o.ipAddress = ip;
  o.port = 443;
  o.isStatic = isStatic;
  o.ipv6 = ipv6;
  o.mediaOnly = mediaOnly;
  return o;
}

// The text starts right after the opening parenthesis and ends with a newline, because the test
// compares it byte for byte with the key file; a blank line added here would fail it.
constexpr std::string_view kProductionKeys = R"(-----BEGIN RSA PUBLIC KEY-----
MIIBCgKCAQEA6LszBcC1LGzyr992NzE0ieY+BSaOW622Aa9Bd4ZHLl+TuFQ4lo4g
5nKaMBwK/BIb9xUfg0Q29/2mgIR6Zr9krM7HjuIcCzFvDtr+L0GQjae9H0pRB2OO
62cECs5HKhT5DZ98K33vmWiLowc621dQuwKWSQKjWf50XYFw42h21P2KXUGyp2y/
+aEyZ+uVgLLQbRA1dEjSDZ2iGRy12Mk5gpYc397aYp438fsJoHIgJ2lgMv5h7WY9
t6N/byY9Nw9p21Og3AoXSL2q/2IJ1WRUhebgAdGVMlV1fkuOQoEzR7EdpqtQD9Cs
5+bfo3Nhmcyvk5ftB0WkJ9z6bNZ7yxrP8wIDAQAB
-----END RSA PUBLIC KEY-----
)";

}  // namespace

const std::vector<DcOptionRecord>& BuiltinDcOptions() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Initialization of a local static is thread-safe. A caller that wants another list
  // copies it first, as LoadSeams does.
  static const std::vector<DcOptionRecord> options = {
      //      id  address                                    static ipv6   media
      Option(1, "149.154.175.59", false, false, false),
      Option(1, "149.154.175.53", true, false, false),
      Option(1, "2001:0b28:f23d:f001:0000:0000:0000:000a", false, true, false),
      Option(2, "149.154.167.50", false, false, false),
      Option(2, "149.154.167.51", true, false, false),
      Option(2, "149.154.167.151", false, false, true),
      Option(2, "2001:067c:04e8:f002:0000:0000:0000:000a", false, true, false),
      Option(2, "2001:067c:04e8:f002:0000:0000:0000:000b", false, true, true),
      Option(3, "149.154.175.100", false, false, false),
      Option(3, "149.154.175.100", true, false, false),
      Option(3, "2001:0b28:f23d:f003:0000:0000:0000:000a", false, true, false),
      Option(4, "149.154.167.92", false, false, false),
      Option(4, "149.154.167.91", true, false, false),
      Option(4, "149.154.164.250", false, false, true),
      Option(4, "2001:067c:04e8:f004:0000:0000:0000:000a", false, true, false),
      Option(4, "2001:067c:04e8:f004:0000:0000:0000:000b", false, true, true),
      Option(5, "91.108.56.128", false, false, false),
      Option(5, "91.108.56.130", true, false, false),
      Option(5, "2001:0b28:f23f:f005:0000:0000:0000:000a", false, true, false),
  };
  return options;
}

std::string_view BuiltinServerKeysPem() { return kProductionKeys; }

Result<std::vector<DcOptionRecord>> ParseDcList(std::string_view text) {
  std::vector<DcOptionRecord> out;
  size_t start = 0;
  // The comparison includes size() so that empty text still takes one turn. The last item sets
  // start to size() + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    start = end + 1;
    // Doubled or trailing commas are allowed: "1=a:80,,2=b:80," gives two entries.
    if (item.empty()) continue;
    auto bad = [&] { return Error("invalid data-centre entry \"" + std::string(item) + "\""); };
    size_t eq = item.find('=');
    // The port follows the last colon, so the colons of a bracketed IPv6 host stay in the host. In
    // "2=host:443" eq is 1 and colon is 6, which leaves the 4 characters between them as host.
    size_t colon = item.rfind(':');
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) return bad();
    std::string id(item.substr(0, eq));
    std::string host(item.substr(eq + 1, colon - eq - 1));
    std::string port(item.substr(colon + 1));
    // Brackets only separate the host from the port in the text; records hold the bare address, as
    // the built-in rows do.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // Gives -1 for text that is not a plain number up to max. The digit check refuses signs and
    // spaces, and the limit of five digits keeps std::stoi from throwing: "70000" is converted,
    // then refused against 65535.
    auto number = [](const std::string& s, int max) {
      if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
      int v = std::stoi(s);
      return v > max ? -1 : v;
    };
    int dc = number(id, 99999);
    int p = number(port, 65535);
    // Zero passes number() but is neither a usable id nor a port, so it is refused here together
    // with -1.
    if (dc <= 0 || p <= 0 || host.empty()) return bad();
    DcOptionRecord o;
    o.id = dc;
    o.ipAddress = host;
    o.port = p;
    o.isStatic = true;
    // With the port already cut off, a colon left in the host marks an IPv6 address.
    o.ipv6 = host.find(':') != std::string::npos;
    out.push_back(std::move(o));
  }
  if (out.empty()) return Error("empty data-centre list");
  return out;
}

std::vector<mtproto::Endpoint> ChooseAddresses(const std::vector<DcOptionRecord>& options,
                                               int32_t dc) {
  // Points into `options`, which must stay unchanged until the endpoints are built below.
  std::vector<const DcOptionRecord*> chosen;
  for (const DcOptionRecord& o : options) {
    if (o.id == dc && !o.mediaOnly && !o.cdn) chosen.push_back(&o);
  }
  // Stable, so within the static and the other group the given order remains. For data centre 2 of
  // the built-in list, the second row moves ahead of the first and the IPv6 row stays last.
  std::stable_sort(chosen.begin(), chosen.end(), [](const DcOptionRecord* a, const DcOptionRecord* b) {
    return a->isStatic && !b->isStatic;
  });
  std::vector<mtproto::Endpoint> out;
  for (const DcOptionRecord* o : chosen) {
    mtproto::Endpoint e;
    e.host = o->ipAddress;
    e.port = o->port;
    e.obfuscated = o->tcpoOnly;
    // A secret on an option without tcpoOnly is not passed on.
    if (o->tcpoOnly && o->secret) e.secret = *o->secret;
    out.push_back(std::move(e));
  }
  return out;
}

ConfigRecord ConfigFromTl(const tl::Object& config) {
  ConfigRecord c;
  c.blockedMode = config.Bool(tl::fields::kBlockedMode);
  c.forceTryIpv6 = config.Bool(tl::fields::kForceTryIpv6);
  c.date = config.Int(tl::fields::kDate);
  c.expires = config.Int(tl::fields::kExpires);
  c.testMode = config.Bool(tl::fields::kTestMode);
  c.thisDc = config.Int(tl::fields::kThisDc);
  std::vector<DcOptionRecord> options;
  for (const tl::Value& v : config.Vec(tl::fields::kDcOptions)) {
    const tl::ObjectPtr* obj = v.AsObject();
    // List elements that are not dcOption objects are skipped; they do not fail the whole config.
    if (!obj || !*obj || (*obj)->Name() != tl::names::kDcOption) continue;
    const tl::Object& o = **obj;
    DcOptionRecord r;
    r.flags = static_cast<uint32_t>(o.Int(tl::fields::kFlags));
    r.ipv6 = o.Bool(tl::fields::kIpv6);
    r.mediaOnly = o.Bool(tl::fields::kMediaOnly);
    r.tcpoOnly = o.Bool(tl::fields::kTcpoOnly);
    r.cdn = o.Bool(tl::fields::kCdn);
    r.isStatic = o.Bool(tl::fields::kStatic);
    r.thisPortOnly = o.Bool(tl::fields::kThisPortOnly);
    r.id = o.Int(tl::fields::kId);
    r.ipAddress = o.Str(tl::fields::kIpAddress);
    r.port = o.Int(tl::fields::kPort);
    // Keeps a missing secret apart from one that is present but empty.
    if (o.Has(tl::fields::kSecret)) r.secret = o.Str(tl::fields::kSecret);
    options.push_back(std::move(r));
  }
  // Set even when the server listed nothing, so a reader must check for an empty list as well as a
  // missing one, as OnHomeReady does before it replaces its addresses.
  c.dcOptions = std::move(options);
  c.dcTxtDomainName = config.Str(tl::fields::kDcTxtDomainName);
  c.tmpSessions = config.Int(tl::fields::kTmpSessions);
  c.webfileDcId = config.Int(tl::fields::kWebfileDcId);
  return c;
}

}  // namespace qp::telegram
