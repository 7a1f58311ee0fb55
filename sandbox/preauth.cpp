/*
 * Makes a key that counts as logged in and writes a session file for it. Preauthorize looks up the
 * account, checks that its data centre runs, adds a random key to the world and binds it to the
 * account's user. SessionFileText then renders that key with the running data centres as JSON, and
 * the text reaches the disk through an atomic file replacement.
 */
#include "preauth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "os/file.h"
#include "crypto/crypto.h"
#include "wire.h"

namespace qp::sandbox {
namespace {

std::string Base64(BytesView b) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize to its
  // returned length cuts off. A 256-byte key needs 4 * 86 + 1 = 345 bytes and leaves 344
  // characters.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Status WriteFileAtomic(const std::string& path, const std::string& text) {
  if (!os::ReplaceFile(path, text)) return Error("write " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

std::string SessionFileText(const KeyRecord& key, const std::vector<DcAddress>& dcs) {
  using ojson = nlohmann::ordered_json;
  // The clock is read once, so Expires is exactly an hour after Date.
  int64_t now = UnixNow();
  ojson options = ojson::array();
  for (const auto& d : dcs) {
    options.push_back(ojson{{"Flags", 16},       {"Ipv6", false},       {"MediaOnly", false},
                            {"TCPObfuscatedOnly", false}, {"CDN", false}, {"Static", true},
                            {"ThisPortOnly", false}, {"ID", d.id},       {"IPAddress", d.host},
                            {"Port", d.port},    {"Secret", nullptr}});
  }
  ojson config{{"BlockedMode", false}, {"ForceTryIpv6", false}, {"Date", now},
               {"Expires", now + 3600}, {"TestMode", false},   {"ThisDC", key.dc},
               {"DCOptions", options},  {"DCTxtDomainName", ""}, {"TmpSessions", 0},
               {"WebfileDCID", 4}};
  ojson data{{"Config", config},
             {"DC", key.dc},
             {"Addr", ""},
             {"AuthKey", Base64(key.authKey)},
             {"AuthKeyID", Base64(key.authKeyIdWire)},
             {"Salt", key.salt}};
  return ojson{{"Version", 1}, {"Data", data}}.dump();
}

Status Preauthorize(World& world, const std::string& phone, const std::string& path) {
  const Account* account = world.fixture().AccountByPhone(phone);
  if (!account) return Error("--preauth: no account with phone " + phone);
  // Checked before a key is made, so a refused account leaves neither a key nor a file behind.
  if (!world.HasDc(account->dc))
    return Error("--preauth: account " + phone + " lives on DC " + std::to_string(account->dc) +
                 ", which is not running");
  KeyRecord key = world.AddKey(account->dc, crypto::RandomBytes(256), RandomLong());
  world.BindUser(account->dc, key.authKeyId, account->user);
  key.user = account->user;
  return WriteFileAtomic(path, SessionFileText(key, world.Dcs()));
}

}  // namespace qp::sandbox
