// The quillpost-sandbox binary as tests start it: options, ports file, request log, state file,
// --preauth, --key-file and a clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "sandbox_process.h"
#include "temp_dir.h"
#include "test_client.h"

namespace qp::sandbox::testing {
namespace {

namespace fs = std::filesystem;

using qp::testing::ReadFile;

// The sandbox binary with the default fixture, a ports file and `args`, nothing else.
class SandboxProcess : public qp::testing::SandboxProcess {
 public:
  explicit SandboxProcess(std::vector<std::string> args, std::string fixture = QP_SANDBOX_FIXTURE)
      : qp::testing::SandboxProcess(Options(std::move(args), std::move(fixture))) {}

 private:
  // Static because it runs while the base class is still being constructed. The default data
  // centres are cleared so that a --dcs option comes only from the test's own arguments.
  static qp::testing::SandboxOptions Options(std::vector<std::string> args, std::string fixture) {
    qp::testing::SandboxOptions options;
    options.fixture = std::move(fixture);
    options.dcs.clear();
    options.clientFiles = false;
    options.args = std::move(args);
    return options;
  }
};

// EVP_DecodeBlock counts the padding as data, so the caller has to give the real size. A 256-byte
// key is 344 characters ending in two padding signs; decoding yields 258 bytes, and the resize
// drops the last two.
Bytes Base64Decode(const std::string& b64, size_t size) {
  Bytes out(b64.size(), '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                  static_cast<int>(b64.size()));
  out.resize(size);
  return out;
}

// A file name in a temporary directory of this test process (removed when it exits).
std::string Temp(const std::string& name) {
  // Created on the first call and shared by all later ones, so tests in one process must use
  // different file names unless they mean the same file.
  static const qp::testing::TempDir dir("qp-sandbox-process");
  return dir.Path(name);
}

// Asks for the key's own user, so the id in the answer shows which account the key is bound to.
tl::Object GetSelf() {
  tl::Object q("users.getUsers");
  q.Set("id", tl::Value(tl::Vector{tl::Value(tl::Object("inputUserSelf"))}));
  return q;
}

TEST(SandboxProcess, ReadyStopAndFiles) {
  SandboxProcess s({"--dcs", "1,2,4"});
  ASSERT_TRUE(s.ok()) << s.error();
  std::string ports = ReadFile(s.Path("ports"));
  EXPECT_EQ(ports.back(), '\n');
  // Three data centres are separated by two commas.
  EXPECT_EQ(std::count(ports.begin(), ports.end(), ','), 2);
  EXPECT_EQ(ports.rfind("1=127.0.0.1:", 0), 0u);
  EXPECT_NE(s.Port(4), 0);
  EXPECT_EQ(s.Stop(), 0);
  // The sandbox prints the same line to its standard output as it writes to the ports file, down
  // to the newline.
  EXPECT_EQ(ReadFile(s.Path("sandbox.out")), ports);
}

TEST(SandboxProcess, BadOptionsExitWithStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"unknown option", {"--frobnicate", "1"}},
      {"bad dcs", {"--dcs", "1,x"}},
      {"duplicate dcs", {"--dcs", "2,2"}},
      {"missing faults file", {"--faults", "/nonexistent/faults.json"}},
      {"preauth of unknown phone", {"--preauth", "123:/tmp/x.json"}},
      {"preauth on a stopped data centre", {"--dcs", "1", "--preauth", "15550001001:/tmp/x.json"}},
      {"missing value", {"--dcs"}},
  };
  // Each case must end by itself before it is ready. The stopped data centre case works because
  // that phone's account lives on data centre 2 while only 1 is started.
  for (const auto& tc : cases) {
    SandboxProcess p(tc.args);
    EXPECT_FALSE(p.ok()) << tc.name;
    EXPECT_EQ(p.Wait(), 2) << tc.name;
  }
}

TEST(SandboxProcess, PreauthStateFileAndRequestLog) {
  std::string state = Temp("state.json");
  // A file left behind would give the first run keys from elsewhere.
  fs::remove(state);
  Bytes key;
  int64_t salt = 0;
  std::string keyFile;
  {
    // The inner scope ends this process before the next one opens the same state file.
    SandboxProcess s({"--state-file", state, "--preauth", "15550001001:" + Temp("pre.json"),
                      });
    ASSERT_TRUE(s.ok()) << s.error();
    auto session = nlohmann::json::parse(ReadFile(Temp("pre.json")));
    key = Base64Decode(session["Data"]["AuthKey"], 256);
    salt = session["Data"]["Salt"];
    EXPECT_EQ(session["Data"]["DC"], 2);
    // SIGINT has to lead to the same clean exit as the default stop signal.
    EXPECT_EQ(s.Stop(SIGINT), 0);
  }
  // A restart with the state file knows the key and its login.
  SandboxProcess again({"--state-file", state, "--request-log", Temp("log.jsonl")});
  ASSERT_TRUE(again.ok()) << again.error();
  TcpPipe pipe(again.Port(2));
  ASSERT_TRUE(pipe.ok());
  // The client takes over the saved key instead of running the key exchange, so an empty RSA key
  // is enough.
  crypto::RsaPublicKey unused;
  MtClient client(pipe, 2, unused);
  // Both values come from the session file of the first run; the second run can know them only
  // through the state file.
  client.UseKey(key, salt);
  auto self = client.Invoke(Wrapped(GetSelf()), "Vector<User>");
  ASSERT_TRUE(self.has_value()) << self.error().text;
  EXPECT_EQ((*self->AsVector()->at(0).AsObject())->Long("id"), 1001);
  EXPECT_EQ(again.Stop(), 0);

  std::vector<nlohmann::json> lines;
  std::istringstream log(ReadFile(Temp("log.jsonl")));
  for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_GE(lines.size(), 2u);
  // Compares the whole object, so an additional field in the connect event fails the test too.
  EXPECT_EQ(lines[0], (nlohmann::json{{"dc", 2}, {"event", "connect"}, {"from", "127.0.0.1"}}));
  const auto& req = lines[1];
  EXPECT_EQ(req["event"], "request");
  EXPECT_EQ(req["method"], "users.getUsers");
  EXPECT_EQ(req["wrappers"], (nlohmann::json{"invokeWithoutUpdates", "invokeWithLayer", "initConnection"}));
  EXPECT_EQ(req["layer"], 200);
  EXPECT_EQ(req["init"]["api_id"], 17);
  EXPECT_EQ(req["init"]["lang_code"], "en");
  EXPECT_EQ(req["auth_key_id"], HexEncode(crypto::AuthKeyIdBytes(key)));
  // The log holds the session id as decimal text, not as a JSON number.
  EXPECT_EQ(req["session_id"], std::to_string(client.sessionId()));
  EXPECT_NE(req["body"].get<std::string>().find("inputUserSelf"), std::string::npos);
  fs::remove(state);
}

// tools.json loads in the binary, every account logs in by --preauth, and the request log
// shows exactly which fields a tool request set.
TEST(SandboxProcess, ToolsFixturePreauthAndRequestBodies) {
  std::string log = Temp("tools_log.jsonl");
  SandboxProcess s({"--request-log", log,
                    "--preauth", "15550002001:" + Temp("edge.json"), "--preauth", "15550002002:" + Temp("pager.json"),
                    "--preauth", "15550002003:" + Temp("nodraft.json")},
                   QP_SANDBOX_TOOLS_FIXTURE);
  ASSERT_TRUE(s.ok()) << s.error();
  struct Case {
    std::string file;
    int64_t user;
  } cases[] = {{"edge.json", 2001}, {"pager.json", 2002}, {"nodraft.json", 2003}};
  for (const auto& tc : cases) {
    auto session = nlohmann::json::parse(ReadFile(Temp(tc.file)));
    TcpPipe pipe(s.Port(session["Data"]["DC"]));
    crypto::RsaPublicKey unused;
    MtClient client(pipe, session["Data"]["DC"], unused);
    client.UseKey(Base64Decode(session["Data"]["AuthKey"], 256), session["Data"]["Salt"]);
    auto self = client.Invoke(Wrapped(GetSelf()), "Vector<User>");
    ASSERT_TRUE(self.has_value()) << tc.file << ": " << self.error().text;
    EXPECT_EQ((*self->AsVector()->at(0).AsObject())->Long("id"), tc.user);
    // Only the first account sends more requests, which keeps the expected list below to three
    // bodies.
    if (tc.user != 2001) continue;
    tl::Object dialogs("messages.getDialogs");
    dialogs.Set("offset_peer", tl::Value(tl::Object("inputPeerEmpty")));
    ASSERT_TRUE(client.Invoke(dialogs, "messages.Dialogs").has_value());
    tl::Object resolve("contacts.resolveUsername");
    resolve.Set("username", tl::Value("oscar"));
    ASSERT_TRUE(client.Invoke(resolve, "contacts.ResolvedPeer").has_value());
    ASSERT_TRUE(client.Invoke(tl::Object("contacts.getContacts"), "contacts.Contacts").has_value());
  }
  EXPECT_EQ(s.Stop(), 0);
  std::vector<std::string> bodies;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    // Drops the connect events and the users.getUsers call that each of the three accounts makes.
    // The event is tested first because a connect line has no method.
    if (j["event"] == "request" && j["method"] != "users.getUsers") bodies.push_back(j["body"]);
  }
  // The client set only offset_peer, yet the body also shows offset_date, offset_id, limit and
  // hash as 0. The comparison covers order as well as content.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "messages.getDialogs{offset_date:0 offset_id:0 offset_peer:inputPeerEmpty{} limit:0 hash:0}",
                        "contacts.resolveUsername{username:\"oscar\"}", "contacts.getContacts{hash:0}"}));
}

TEST(SandboxProcess, KeyFileIsServed) {
  // A PKCS#8 private key written by OpenSSL.
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  std::string keyFile = Temp("server_key.pem"), pubFile = Temp("server_pub.pem");
  // The temporary stream is closed at the end of this statement, so the key is on disk before the
  // sandbox starts.
  std::ofstream(keyFile) << pem;

  SandboxProcess s({"--dcs", "3", "--key-file", keyFile, "--public-key-out", pubFile});
  ASSERT_TRUE(s.ok()) << s.error();
  auto priv = crypto::ParseRsaPrivateKeyPem(pem);
  auto pub = crypto::ParseRsaPublicKeysPem(ReadFile(pubFile));
  ASSERT_TRUE(priv.has_value() && pub.has_value());
  ASSERT_EQ(pub->size(), 1u);
  // Equal fingerprints show that the sandbox publishes the public half of the given key and not of
  // one it made itself.
  EXPECT_EQ((*pub)[0].fingerprint, priv->pub.fingerprint);
  TcpPipe pipe(s.Port(3));
  MtClient client(pipe, 3, (*pub)[0]);
  // The exchange encrypts to the published key, so it succeeds only if the server holds the
  // matching private key.
  EXPECT_TRUE(client.Handshake().ok());
  EXPECT_EQ(s.Stop(), 0);
  fs::remove(keyFile);
  fs::remove(pubFile);
}

}  // namespace
}  // namespace qp::sandbox::testing
