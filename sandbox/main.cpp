// quillpost-sandbox: a local MTProto data centre (several, one loopback port each) serving an
// emulated Telegram API from a JSON fixture. See README.md for options, fixture and faults.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api.h"
#include "os/file.h"
#include "os/system.h"
#include "crypto/crypto.h"
#include "common/hex.h"
#include "faults.h"
#include "mtproxy.h"
#include "fixture.h"
#include "preauth.h"
#include "request_log.h"
#include "server.h"
#include "world.h"

namespace {

using namespace qp;
using namespace qp::sandbox;

constexpr const char* kUsage =
    "usage: quillpost-sandbox --fixture FILE [--dcs 1,2,3,4,5] [--ports-file PATH]\n"
    "         [--public-key-out PATH] [--key-file PEM] [--request-log PATH] [--faults FILE]\n"
    "         [--state-file PATH] [--preauth PHONE:SESSION_FILE]... [--port-base N]\n"
    "         [--host IPV4] [--mtproxy SECRET_HEX [--mtproxy-port-out PATH]]\n";

// Command-line settings as Parse leaves them. An empty string means the option was not given, and
// portBase 0 lets each server take a port picked by the system.
struct Options {
  std::string fixture, portsFile, publicKeyOut, keyFile, requestLog, faults, stateFile;
  std::vector<int32_t> dcs{1, 2, 3, 4, 5};
  std::vector<std::pair<std::string, std::string>> preauth;
  int portBase = 0;
  std::string host = "127.0.0.1";
  std::string mtproxySecret;   // hex, with its dd/ee prefix
  std::string mtproxyPortOut;
};

int Fail(const std::string& text) {
  std::fprintf(stderr, "quillpost-sandbox: %s\n", text.c_str());
  return 2;
}

// Replaces the contents of out, defaults included, with the listed ids. 1,2,5 passes; 1,,2 fails
// on the empty item, 1,1 on the duplicate and 0 on the range, and an empty text yields no id and
// fails at the end.
bool ParseDcs(const std::string& text, std::vector<int32_t>& out) {
  out.clear();
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    // Four digits at most keep std::stoi far from overflow, and admitting digits only means it
    // cannot throw.
    if (item.empty() || item.size() > 4 || item.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int32_t dc = std::stoi(item);
    if (dc <= 0) return false;
    for (int32_t seen : out)
      if (seen == dc) return false;
    out.push_back(dc);
  }
  return !out.empty();
}

// Apart from help, every option takes the next argument as its value, whatever that looks like: in
// --fixture --dcs the path becomes --dcs. The value is fetched before the name is checked, so an
// unknown option at the very end is reported as a missing value. A repeated option overwrites the
// earlier one, except --preauth, which collects.
Result<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help travels as an error of its own kind, which main tells apart to print the usage on
    // stdout and exit with 0.
    if (arg == "-h" || arg == "--help") return Error(ErrorKind::kHelp, "help");
    if (i + 1 >= argc) return Error("missing value for " + arg);
    std::string v = argv[++i];
    if (arg == "--fixture") o.fixture = v;
    else if (arg == "--dcs") {
      if (!ParseDcs(v, o.dcs)) return Error("bad --dcs \"" + v + "\"");
    } else if (arg == "--ports-file") o.portsFile = v;
    else if (arg == "--public-key-out") o.publicKeyOut = v;
    else if (arg == "--key-file") o.keyFile = v;
    else if (arg == "--request-log") o.requestLog = v;
    else if (arg == "--faults") o.faults = v;
    else if (arg == "--state-file") o.stateFile = v;
    else if (arg == "--preauth") {
      // Splits at the first colon, so the path may contain more of them: 100:a:b gives 100 and
      // a:b.
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size())
        return Error("--preauth wants PHONE:SESSION_FILE");
      o.preauth.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    } else if (arg == "--port-base") {
      // Text that does not start with a number becomes 0 and is refused. The ceiling of 65000
      // leaves 535 ports above the base, as StartServers adds the position of each data centre.
      o.portBase = std::atoi(v.c_str());
      if (o.portBase <= 0 || o.portBase > 65000) return Error("bad --port-base");
    } else if (arg == "--host") {
      o.host = v;
    } else if (arg == "--mtproxy") {
      o.mtproxySecret = v;
    } else if (arg == "--mtproxy-port-out") {
      o.mtproxyPortOut = v;
    } else {
      return Error("unknown option " + arg);
    }
  }
  if (o.fixture.empty()) return Error("--fixture is required");
  return o;
}

// A key file or similar small input; at most this many bytes are read.
constexpr size_t kMaxInputFile = 1 << 20;

std::string ReadFile(const std::string& path, bool* ok) {
  auto text = os::ReadFile(path, kMaxInputFile);
  *ok = text && *text;
  return *ok ? std::move(**text) : std::string();
}

// Outputs others read (the public key, the ports line): world-readable, like a plain create.
bool WriteAtomic(const std::string& path, const std::string& text) {
  os::ReplaceOptions options;
  options.mode = 0644;
  return static_cast<bool>(os::ReplaceFile(path, text, options));
}

// The fault rules of --faults (none without it), reporting to `log`.
Result<std::unique_ptr<Faults>> LoadFaults(const Options& opts, RequestLog* log) {
  auto faults = std::make_unique<Faults>();
  if (!opts.faults.empty()) {
    auto loaded = Faults::Load(opts.faults);
    if (!loaded) return std::move(loaded).error();
    *faults = std::move(*loaded);
  }
  // Set after the assignment above, which replaces the whole object and with it any log set
  // before.
  faults->SetLog(log);
  return faults;
}

// The server's RSA key: read from --key-file or made afresh; its public half written to
// --public-key-out when asked.
Result<crypto::RsaPrivateKey> LoadKey(const Options& opts) {
  crypto::RsaPrivateKey key;
  if (!opts.keyFile.empty()) {
    bool ok = false;
    std::string pem = ReadFile(opts.keyFile, &ok);
    if (!ok) return Error("cannot read --key-file " + opts.keyFile);
    auto parsed = crypto::ParseRsaPrivateKeyPem(pem);
    if (!parsed) return Error("--key-file: " + parsed.error().text);
    key = std::move(*parsed);
  } else {
    // Without --key-file each run makes a new key, so a client has to take the public half from
    // --public-key-out afresh.
    key = crypto::GenerateRsaKey(2048);
  }
  if (!opts.publicKeyOut.empty() && !WriteAtomic(opts.publicKeyOut, crypto::RsaPublicKeyPem(key.pub)))
    return Error("cannot write --public-key-out " + opts.publicKeyOut);
  return key;
}

// One listening server per data centre of --dcs; their addresses are appended to `addresses`.
Result<std::vector<std::unique_ptr<DcServer>>> StartServers(const Options& opts, World& world,
                                                            Api& api, const crypto::RsaPrivateKey& key,
                                                            std::vector<DcAddress>& addresses) {
  std::vector<std::unique_ptr<DcServer>> servers;
  for (size_t i = 0; i < opts.dcs.size(); ++i) {
    int32_t dc = opts.dcs[i];
    auto server = std::make_unique<DcServer>(dc, world, api, key);
    // Ports follow the position in --dcs, not the id: with base 4000 and --dcs 2,4, data centre 2
    // gets 4000 and 4 gets 4001.
    int port = opts.portBase ? opts.portBase + static_cast<int>(i) : 0;
    if (auto st = server->Start(port, opts.host); !st) return std::move(st).error();
    // The port is read back from the server, because with port 0 it is known only once Start has
    // succeeded.
    addresses.push_back(DcAddress{dc, opts.host, server->port()});
    servers.push_back(std::move(server));
  }
  return servers;
}

// The MTProxy front of --mtproxy before the data centres at `addresses`; null without it.
Result<std::unique_ptr<MtproxyFront>> StartMtproxy(const Options& opts,
                                                   const std::vector<DcAddress>& addresses,
                                                   RequestLog* log) {
  // A null pointer here is a success; main tells it from an error by testing the result first and
  // the pointer only at shutdown.
  if (opts.mtproxySecret.empty()) return std::unique_ptr<MtproxyFront>();
  auto secret = HexDecode(opts.mtproxySecret);
  // These are the three forms the MtproxyStream constructor takes its 16-byte key from. An ee
  // secret needs at least one byte after the key, so 17 bytes starting with ee are refused.
  bool valid = secret && (secret->size() == 16 || (secret->size() == 17 && (*secret)[0] == '\xdd') ||
                          (secret->size() > 17 && (*secret)[0] == '\xee'));
  if (!valid) return Error("bad --mtproxy secret (hex: 16 bytes, dd + 16 bytes, or ee + 16 bytes + domain)");
  std::map<int, int> ports;
  for (const auto& a : addresses) ports[a.id] = a.port;
  // On loopback the relay connects from 127.0.0.4, so the request log shows it.
  std::string from = opts.host == "127.0.0.1" ? "127.0.0.4" : "";
  auto mtproxy = std::make_unique<MtproxyFront>(std::move(*secret), std::move(ports), opts.host, log, from);
  if (auto st = mtproxy->Start(opts.host); !st) return std::move(st).error();
  if (!opts.mtproxyPortOut.empty() && !WriteAtomic(opts.mtproxyPortOut, std::to_string(mtproxy->port()) + "\n"))
    return Error("cannot write --mtproxy-port-out " + opts.mtproxyPortOut);
  return mtproxy;
}

// "1=127.0.0.1:4001,2=...": the line printed on start and written to --ports-file.
std::string PortsLine(const std::vector<DcAddress>& addresses) {
  std::string line;
  for (const auto& a : addresses) {
    if (!line.empty()) line += ',';
    line += std::to_string(a.id) + "=" + a.host + ":" + std::to_string(a.port);
  }
  return line;
}

}  // namespace

// Builds everything in order of dependence: the input the world needs, then the world and the API
// on top of it, then the listeners, whose ports must be known before the world and the proxy can
// be told about them. Any failure before the ports line is printed ends the run with status 2.
int main(int argc, char** argv) {
  auto opts = Parse(argc, argv);
  if (!opts) {
    if (opts.error().Is(ErrorKind::kHelp)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return Fail(opts.error().text);
  }

  // The stop signals are taken by WaitForStopSignal below; every thread inherits the mask.
  os::BlockStopSignals();

  auto fixture = LoadFixture(opts->fixture);
  if (!fixture) return Fail(fixture.error().text);

  // Created even without --request-log, since the faults, the world and the proxy are handed a
  // pointer to it; it stays owned here and so must outlive them.
  auto log = std::make_unique<RequestLog>();
  if (!opts->requestLog.empty())
    if (auto st = log->Open(opts->requestLog); !st) return Fail(st.error().text);

  auto faults = LoadFaults(*opts, log.get());
  if (!faults) return Fail(faults.error().text);
  auto key = LoadKey(*opts);
  if (!key) return Fail(key.error().text);

  auto world = std::make_unique<World>(std::move(*fixture), log.get(), faults->get());
  if (!opts->stateFile.empty())
    if (auto st = world->LoadState(opts->stateFile); !st) return Fail(st.error().text);
  auto api = std::make_unique<Api>(*world);

  std::vector<DcAddress> addresses;
  auto started = StartServers(*opts, *world, *api, *key, addresses);
  if (!started) return Fail(started.error().text);
  std::vector<std::unique_ptr<DcServer>> servers = std::move(*started);
  world->SetDcs(addresses);
  auto front = StartMtproxy(*opts, addresses, log.get());
  if (!front) return Fail(front.error().text);
  std::unique_ptr<MtproxyFront> mtproxy = std::move(*front);

  for (const auto& [phone, path] : opts->preauth)
    if (auto st = Preauthorize(*world, phone, path); !st) return Fail(st.error().text);

  const std::string line = PortsLine(addresses);
  if (!opts->portsFile.empty() && !WriteAtomic(opts->portsFile, line + "\n"))
    return Fail("cannot write --ports-file " + opts->portsFile);
  // Printed only after every listener is up, so whoever reads the line can connect at once. The
  // flush matters when stdout is a pipe, because the process then blocks until a stop signal.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);

  os::WaitForStopSignal();
  // The proxy goes first, as its connections lead to the data centres stopped next.
  if (mtproxy) mtproxy->Stop();
  for (auto& s : servers) s->Stop();
  std::fflush(nullptr);
  // Every connection thread has been joined; nothing is left to tear down.
  os::ExitNow(0);
}
