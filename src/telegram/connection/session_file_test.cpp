#include "telegram/connection/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "os/file.h"
#include "os/file_faults.h"
#include "crypto/crypto.h"
#include "json/base64.h"
#include "temp_dir.h"

namespace qp::telegram {
namespace {

namespace fs = std::filesystem;

Bytes TestKey(int seed = 1) {
  Bytes key(256, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + seed);
  return key;
}

SessionState TestState(int64_t salt = -1234567890123456789) {
  SessionState s;
  s.dc = 2;
  s.authKey = TestKey();
  s.authKeyId = crypto::AuthKeyIdBytes(s.authKey);
  s.salt = salt;
  return s;
}

ConfigRecord TestConfig(int32_t thisDc = 2) {
  ConfigRecord c;
  c.date = 1735689601;
  c.expires = 1735693201;
  c.thisDc = thisDc;
  c.dcTxtDomainName = "apv3.stel.com";
  c.tmpSessions = 0;
  c.webfileDcId = 4;
  DcOptionRecord plain;
  plain.flags = 16;
  plain.isStatic = true;
  plain.id = 2;
  plain.ipAddress = "149.154.167.50";
  plain.port = 443;
  DcOptionRecord secret = plain;
  secret.flags = 1028;
  secret.isStatic = false;
  secret.tcpoOnly = true;
  secret.secret = Bytes("\x01\x02\xfe\xff", 4);
  c.dcOptions = std::vector<DcOptionRecord>{plain, secret};
  return c;
}

std::string ReadFile(const std::string& path) {
  auto text = qp::os::ReadFile(path, std::numeric_limits<size_t>::max());
  return text && *text ? std::move(**text) : std::string();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class SessionFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  qp::testing::TempDir tmp_{"qp-session"};
  std::string dir_ = tmp_.path(), path_ = dir_ + "/session.json";
};

TEST(SessionFileFormat, ExactBytes) {
  SessionRecord r;
  r.config = TestConfig();
  r.dc = 2;
  r.addr = "<a&b>";
  r.authKey = TestKey();
  r.authKeyId = crypto::AuthKeyIdBytes(*r.authKey);
  r.salt = -9223372036854775807 - 1;
  const std::string key = json::Base64Encode(*r.authKey), id = json::Base64Encode(*r.authKeyId);
  ASSERT_EQ(key.size(), 344u);
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(EncodeSessionFile(r),
            R"({"Version":1,"Data":{"Config":{"BlockedMode":false,"ForceTryIpv6":false,)"
            R"("Date":1735689601,"Expires":1735693201,"TestMode":false,"ThisDC":2,"DCOptions":[)"
            R"({"Flags":16,"Ipv6":false,"MediaOnly":false,"TCPObfuscatedOnly":false,"CDN":false,)"
            R"("Static":true,"ThisPortOnly":false,"ID":2,"IPAddress":"149.154.167.50","Port":443,)"
            R"("Secret":null},)"
            R"({"Flags":1028,"Ipv6":false,"MediaOnly":false,"TCPObfuscatedOnly":true,"CDN":false,)"
            R"("Static":false,"ThisPortOnly":false,"ID":2,"IPAddress":"149.154.167.50","Port":443,)"
            R"("Secret":"AQL+/w=="}],)"
            R"("DCTxtDomainName":"apv3.stel.com","TmpSessions":0,"WebfileDCID":4},)"
            R"("DC":2,"Addr":"\u003ca\u0026b\u003e","AuthKey":")" +
                key + R"(","AuthKeyID":")" + id + R"(","Salt":-9223372036854775808}})");

  // Absent lists and byte strings are null; the text decodes back to the same record.
  SessionRecord empty;
  EXPECT_EQ(EncodeSessionFile(empty),
            R"({"Version":1,"Data":{"Config":{"BlockedMode":false,"ForceTryIpv6":false,"Date":0,)"
            R"("Expires":0,"TestMode":false,"ThisDC":0,"DCOptions":null,"DCTxtDomainName":"",)"
            R"("TmpSessions":0,"WebfileDCID":0},"DC":0,"Addr":"","AuthKey":null,"AuthKeyID":null,)"
            R"("Salt":0}})");
  auto back = DecodeSessionFile(EncodeSessionFile(r));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(EncodeSessionFile(**back), EncodeSessionFile(r));
}

// Every field with a value of its own: each key lands in its own member and is written back
// under the same key, in the same place.
TEST(SessionFileFormat, EachKeyHasItsOwnMember) {
  const std::string text =
      R"({"Version":1,"Data":{"Config":{"BlockedMode":true,"ForceTryIpv6":false,"Date":3,"Expires":4,)"
      R"("TestMode":true,"ThisDC":5,"DCOptions":[{"Flags":6,"Ipv6":true,"MediaOnly":false,)"
      R"("TCPObfuscatedOnly":true,"CDN":false,"Static":true,"ThisPortOnly":false,"ID":7,)"
      R"("IPAddress":"10.0.0.8","Port":9,"Secret":"Cg=="}],"DCTxtDomainName":"d","TmpSessions":11,)"
      R"("WebfileDCID":12},"DC":13,"Addr":"a","AuthKey":"Dg==","AuthKeyID":"Dw==","Salt":16}})";
  auto r = DecodeSessionFile(text);
  ASSERT_TRUE(r && *r);
  const SessionRecord& s = **r;
  const ConfigRecord& c = s.config;
  EXPECT_EQ((std::tuple{c.blockedMode, c.forceTryIpv6, c.date, c.expires, c.testMode, c.thisDc}),
            (std::tuple{true, false, 3, 4, true, 5}));
  EXPECT_EQ((std::tuple{c.dcTxtDomainName, c.tmpSessions, c.webfileDcId}), (std::tuple{"d", 11, 12}));
  ASSERT_TRUE(c.dcOptions && c.dcOptions->size() == 1);
  const DcOptionRecord& o = c.dcOptions->front();
  EXPECT_EQ((std::tuple{o.flags, o.ipv6, o.mediaOnly, o.tcpoOnly, o.cdn, o.isStatic, o.thisPortOnly}),
            (std::tuple{6u, true, false, true, false, true, false}));
  EXPECT_EQ((std::tuple{o.id, o.ipAddress, o.port, o.secret}),
            (std::tuple{7, "10.0.0.8", 9, std::optional<Bytes>("\x0a")}));
  EXPECT_EQ((std::tuple{s.dc, s.addr, s.authKey, s.authKeyId, s.salt}),
            (std::tuple{13, "a", std::optional<Bytes>("\x0e"), std::optional<Bytes>("\x0f"), int64_t{16}}));
  EXPECT_EQ(EncodeSessionFile(s), text);
}

TEST(SessionFileFormat, Decoding) {
  const std::string key = json::Base64Encode(TestKey());
  // The fields a decoded record must hold; unset ones are not checked.
  struct Fields {
    std::optional<int32_t> dc = std::nullopt;
    std::optional<int64_t> salt = std::nullopt;
    std::optional<bool> key = std::nullopt;  // true: the test key; false: no key
  };
  struct Case {
    const char* name;
    std::string text;
    enum { kAbsent, kPresent, kError } want;
    std::string error;  // part of the error text (kError)
    Fields fields = {};  // kPresent
  } cases[] = {
      {"empty text", "", Case::kAbsent, ""},
      {"version 2", R"({"Version":2,"Data":{"DC":4}})", Case::kAbsent, ""},
      {"no version", R"({"Data":{"DC":4}})", Case::kAbsent, ""},
      {"top-level null", "null", Case::kAbsent, ""},
      {"keys in other letter case", R"({"version":1,"DATA":{"dc":4,"salt":7,"authkey":")" + key + R"("}})",
       Case::kPresent, "", {.dc = 4, .salt = 7, .key = true}},
      {"exact spelling wins", R"({"Version":1,"version":2,"Data":{"dc":5,"DC":4}})", Case::kPresent, "", {.dc = 4}},
      {"last of two spellings", R"({"Version":1,"Data":{"dc":5,"Dc":4}})", Case::kPresent, "", {.dc = 4}},
      {"unknown keys and white space", "{\n  \"Version\": 1,\n  \"Extra\": [1, {}],\n  \"Data\": {\"DC\": 4, \"X\": null}\n}\n",
       Case::kPresent, "", {.dc = 4}},
      {"nulls leave fields empty", R"({"Version":1,"Data":{"DC":null,"Addr":null,"AuthKey":null,"Config":null}})",
       Case::kPresent, "", {.dc = 0, .key = false}},
      {"salt above 2^53", R"({"Version":1,"Data":{"Salt":9007199254740993}})", Case::kPresent, "", {.salt = 9007199254740993}},
      {"salt minimum", R"({"Version":1,"Data":{"Salt":-9223372036854775808}})", Case::kPresent, "", {.salt = INT64_MIN}},
      {"malformed JSON", R"({"Version":1,)", Case::kError, ""},
      {"trailing garbage", R"({"Version":1} x)", Case::kError, ""},
      {"version as text", R"({"Version":"1"})", Case::kError, "string into field Version"},
      {"wrong type in a version-2 file", R"({"Version":2,"Data":{"DC":"x"}})", Case::kError, "Data.DC"},
      {"fractional DC", R"({"Version":1,"Data":{"DC":1.5}})", Case::kError, "Data.DC"},
      {"DC beyond 32 bits", R"({"Version":1,"Data":{"DC":4294967298}})", Case::kError, "Data.DC"},
      {"salt beyond 64 bits", R"({"Version":1,"Data":{"Salt":18446744073709551615}})", Case::kError, "Data.Salt"},
      {"negative flags", R"({"Version":1,"Data":{"Config":{"DCOptions":[{"Flags":-1}]}}})", Case::kError, "Flags"},
      {"option not an object", R"({"Version":1,"Data":{"Config":{"DCOptions":["x"]}}})", Case::kError, "DCOptions"},
      {"data as array", R"({"Version":1,"Data":[]})", Case::kError, "array into field Data"},
      {"top level array", "[1]", Case::kError, "array"},
      {"bool as number", R"({"Version":1,"Data":{"Config":{"TestMode":1}}})", Case::kError, "TestMode"},
      {"malformed base64", R"({"Version":1,"Data":{"AuthKey":"AAA"}})", Case::kError, "base64"},
      {"base64 with a bad character", R"({"Version":1,"Data":{"AuthKeyID":"AA*A"}})", Case::kError, "base64"},
      {"key as number", R"({"Version":1,"Data":{"AuthKey":5}})", Case::kError, "AuthKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeSessionFile(c.text);
    if (c.want == Case::kError) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->has_value(), c.want == Case::kPresent);
    if (c.want == Case::kAbsent) continue;
    const SessionRecord& rec = **r;
    if (c.fields.dc) {
      EXPECT_EQ(rec.dc, *c.fields.dc);
    }
    if (c.fields.salt) {
      EXPECT_EQ(rec.salt, *c.fields.salt);
    }
    if (c.fields.key == true) {
      EXPECT_EQ(rec.authKey, TestKey());
    }
    if (c.fields.key == false) {
      EXPECT_FALSE(rec.authKey.has_value());
    }
  }
}

TEST_F(SessionFileTest, LoadAndRestoreErrors) {
  SessionFileStore missing(path_);
  auto none = missing.Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto fresh = Restore(missing, 2);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dc, 2);
  EXPECT_EQ(fresh->authKey, Bytes(256, '\0'));
  EXPECT_EQ(fresh->authKeyId, Bytes(8, '\0'));
  EXPECT_FALSE(fresh->HasKey());
  EXPECT_FALSE(fs::exists(path_));  // building a store and restoring touch nothing

  // A directory at the path, and a path below a regular file.
  fs::create_directory(path_);
  SessionFileStore isDir(path_);
  auto dirLoad = isDir.Load();
  ASSERT_FALSE(dirLoad);
  EXPECT_EQ(dirLoad.error().text, "load: read: read " + path_ + ": is a directory");
  EXPECT_TRUE(dirLoad.error().Is(ErrorKind::kIo));
  auto dirRestore = Restore(isDir, 2);
  ASSERT_FALSE(dirRestore);
  EXPECT_EQ(dirRestore.error().text, "load: load: read: read " + path_ + ": is a directory");
  fs::remove(path_);

  // Only a regular file of at most 1 MiB is read; a FIFO is not waited on.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  struct Case {
    std::string path, error;
  } unreadable[] = {
      {path_, "load: read: read " + path_ + ": not a regular file"},
      {"/dev/zero", "load: read: read /dev/zero: not a regular file"},
      {dir_ + "/large.json", "load: read: read " + dir_ + "/large.json: file too large"},
  };
  WriteFile(dir_ + "/large.json", "");
  fs::resize_file(dir_ + "/large.json", (1 << 20) + 1);
  for (const Case& c : unreadable) {
    SessionFileStore store(c.path);
    auto loaded = store.Load();
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().text, c.error);
  }
  fs::remove(path_);
  fs::remove(dir_ + "/large.json");

  WriteFile(path_, "{}");
  SessionFileStore underFile(path_ + "/x.json");
  auto notDir = Restore(underFile, 2);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text, "load: load: read: open " + path_ + "/x.json: not a directory");

  WriteFile(path_, "{\"Version\":1,");
  SessionFileStore garbled(path_);
  auto bad = Restore(garbled, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("load: unmarshal: ", 0), 0u) << bad.error().text;
  EXPECT_TRUE(bad.error().Is(ErrorKind::kCorrupt));
}

TEST_F(SessionFileTest, RestoreKeyChecks) {
  const Bytes key = TestKey();
  const std::string k64 = json::Base64Encode(key);
  const std::string id64 = json::Base64Encode(crypto::AuthKeyIdBytes(key));
  const Bytes longKey = key + "extra";
  const Bytes shortKey = key.substr(0, 200);
  struct Case {
    const char* name;
    std::string data;  // the object under Data
    bool ok;
    int32_t dc;
    Bytes wantKey;
  } cases[] = {
      {"good key", R"({"DC":4,"AuthKey":")" + k64 + R"(","AuthKeyID":")" + id64 + R"(","Salt":-5})", true, 4, key},
      {"DC zero means default", R"({"DC":0,"AuthKey":")" + k64 + R"(","AuthKeyID":")" + id64 + R"("})", true, 2, key},
      {"DC missing means default", R"({"AuthKey":")" + k64 + R"(","AuthKeyID":")" + id64 + R"("})", true, 2, key},
      {"key longer than 256 bytes is cut", R"({"AuthKey":")" + json::Base64Encode(longKey) + R"(","AuthKeyID":")" + id64 + R"("})", true, 2, key},
      {"short key is zero-filled",
       R"({"AuthKey":")" + json::Base64Encode(shortKey) + R"(","AuthKeyID":")" +
           json::Base64Encode(crypto::AuthKeyIdBytes(shortKey + Bytes(56, '\0'))) + R"("})",
       true, 2, shortKey + Bytes(56, '\0')},
      {"id missing", R"({"AuthKey":")" + k64 + R"("})", false, 0, ""},
      {"id null", R"({"AuthKey":")" + k64 + R"(","AuthKeyID":null})", false, 0, ""},
      {"id of another key", R"({"AuthKey":")" + json::Base64Encode(TestKey(2)) + R"(","AuthKeyID":")" + id64 + R"("})", false, 0, ""},
      {"no key at all", R"({"DC":3})", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, R"({"Version":1,"Data":)" + c.data + "}");
    SessionFileStore store(path_);
    auto state = Restore(store, 2);
    if (!c.ok) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().text, "corrupted key");
      EXPECT_TRUE(state.error().Is(ErrorKind::kCorrupt));
      continue;
    }
    ASSERT_TRUE(state) << state.error().text;
    EXPECT_EQ(state->dc, c.dc);
    EXPECT_EQ(state->authKey, c.wantKey);
    EXPECT_TRUE(state->HasKey());
  }
}

// Save over every kind of starting file, then Restore what it wrote.
TEST_F(SessionFileTest, SaveMergesIntoTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string wantAddr;
  } cases[] = {
      {"no file", std::nullopt, ""},
      {"empty file", "", ""},
      {"version 2", R"({"Version":2,"Data":{"Addr":"old"}})", ""},
      {"addr of another program", R"({"Version":1,"Data":{"DC":9,"Addr":"10.0.0.1:443","Other":1}})", "10.0.0.1:443"},
  };
  const int64_t bigSalt = (int64_t{1} << 53) + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.before) WriteFile(path_, *c.before);
    SessionFileStore store(path_);
    ASSERT_TRUE(Save(store, TestState(bigSalt), TestConfig(4)));
    const std::string text = ReadFile(path_);
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
    auto rec = store.Load();
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->addr, c.wantAddr);
    EXPECT_EQ((*rec)->dc, 4);  // from the configuration's this_dc
    auto state = Restore(store, 2);
    ASSERT_TRUE(state) << state.error().text;
    EXPECT_EQ(state->salt, bigSalt);
    EXPECT_EQ(state->authKey, TestKey());
    // A second save of the restored state leaves the file byte for byte the same.
    ASSERT_TRUE(Save(store, *state, TestConfig(4)));
    EXPECT_EQ(ReadFile(path_), text);
  }

  // A file that cannot be decoded is left alone and the save reports why.
  WriteFile(path_, "{broken");
  SessionFileStore store(path_);
  EXPECT_FALSE(Save(store, TestState(), TestConfig()));
  EXPECT_EQ(ReadFile(path_), "{broken");
}

TEST_F(SessionFileTest, ModesAndLinks) {
  SessionFileStore store(path_);
  mode_t old = umask(022);
  ASSERT_TRUE(Save(store, TestState(), TestConfig()));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // It holds the key: a file that others could read is replaced by a private one.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(Save(store, TestState(99), TestConfig()));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  umask(old);

  // Through a relative symbolic link: the target is replaced, the link stays a link.
  fs::create_directory(dir_ + "/real");
  fs::rename(path_, dir_ + "/real/s.json");
  fs::create_symlink("real/s.json", path_);
  ASSERT_TRUE(Save(store, TestState(7), TestConfig()));
  EXPECT_TRUE(fs::is_symlink(path_));
  auto state = Restore(store, 2);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->salt, 7);
  EXPECT_EQ(Restore(*std::make_unique<SessionFileStore>(dir_ + "/real/s.json"), 2)->salt, 7);

  // A link to a file of another user is neither read nor replaced. (Root gives the file to
  // nobody; otherwise a file of root serves.)
  std::string theirs = "/etc/passwd";
  if (geteuid() == 0) {
    theirs = dir_ + "/theirs.json";
    WriteFile(theirs, "");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  }
  fs::remove(path_);
  fs::create_symlink(theirs, path_);
  auto refused = store.Load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "load: read: " + path_ + ": link target owned by another user");
  Status notStored = store.Store("{}");
  ASSERT_FALSE(notStored);
  EXPECT_EQ(notStored.error().text, path_ + ": link target owned by another user");
  if (geteuid() == 0) {
    EXPECT_EQ(ReadFile(theirs), "");
    fs::remove(theirs);
  }
}

#ifdef QUILLPOST_TEST_SEAMS
// A save whose write, sync, rename or lock fails (a full disk, a failing device, a read-only
// folder, a lock the system refuses; made to fail by the file layer's fault twin) reports the
// step and the system's reason, keeps the file as it was and leaves no temporary file. Only the
// lock is needed to tell whether a save could write; once the fault is gone the next save goes
// through.
TEST_F(SessionFileTest, AFailedSaveLeavesTheFileAsItWas) {
  SessionFileStore store(path_);
  ASSERT_TRUE(Save(store, TestState(1), TestConfig()));
  const std::string before = ReadFile(path_);
  const std::string tmp = dir_ + "/.session.json.tmp-" + std::to_string(getpid()) + "-";
  struct Case {
    os::FileCall call;
    int err;
    std::string start, end;  // of the error text
  } cases[] = {
      {os::FileCall::kWrite, ENOSPC, "write " + tmp, ": no space left on device"},
      {os::FileCall::kSync, EIO, "sync " + tmp, ": input/output error"},
      {os::FileCall::kRename, EROFS, "rename " + tmp, ": read-only file system"},
      {os::FileCall::kLock, ENOLCK, "lock " + path_ + ".lock", ": no locks available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    os::FileFault fault(c.call, c.err);
    for (Status status : {Save(store, TestState(2), TestConfig()), store.Store("{}")}) {
      ASSERT_FALSE(status);
      const std::string& text = status.error().text;
      EXPECT_TRUE(text.starts_with(c.start) && text.ends_with(c.end)) << text;
      EXPECT_TRUE(status.error().Is(ErrorKind::kIo));
      EXPECT_EQ(ReadFile(path_), before);
      EXPECT_EQ(DirEntries(), (std::vector<std::string>{"session.json", "session.json.lock"}));
    }
    EXPECT_EQ(static_cast<bool>(store.CheckWritable()), c.call != os::FileCall::kLock);
  }
  ASSERT_TRUE(Save(store, TestState(3), TestConfig()));
  EXPECT_EQ(Restore(store, 2)->salt, 3);
}
#endif

// A run whose key was replaced in the file since it loaded it (another run logged in) does not
// write its older key back; once the file is absent again, or holds what the run last saw, it
// saves as before.
TEST_F(SessionFileTest, SaveKeepsANewerKey) {
  SessionFileStore newer(path_);
  ASSERT_TRUE(Save(newer, TestState(1), TestConfig()));
  SessionFileStore older(path_);
  ASSERT_TRUE(Restore(older, 2));

  SessionState other = TestState(2);
  other.authKey = TestKey(2);
  other.authKeyId = crypto::AuthKeyIdBytes(other.authKey);
  ASSERT_TRUE(Save(newer, other, TestConfig()));
  Status refused = Save(older, TestState(3), TestConfig());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "session file changed since it was loaded");
  EXPECT_EQ(Restore(newer, 2)->authKey, TestKey(2));

  // The file removed (auth --new) counts as a change as well.
  fs::remove(path_);
  SessionFileStore third(path_);
  ASSERT_TRUE(Restore(third, 2));
  EXPECT_FALSE(Save(newer, other, TestConfig()));
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(Save(third, TestState(4), TestConfig()));  // absent as it loaded it
  ASSERT_TRUE(Save(third, other, TestConfig()));         // its own key, replaced by itself
  EXPECT_EQ(Restore(third, 2)->authKey, TestKey(2));
}

// How each kind of run starts from each kind of file. Only the login makes a new key; a tool
// call without a session fails and says to log in; --new starts afresh even over a file that
// does not decode, and may then replace it.
TEST_F(SessionFileTest, HowEachRunStarts) {
  SessionFileStore seed(dir_ + "/seed.json");
  ASSERT_TRUE(Save(seed, TestState(5), TestConfig(4)));
  const std::string loggedIn = ReadFile(dir_ + "/seed.json");
  const std::string notFound = "session file not found(" + path_ + "): run quillpost auth to log in";
  const std::string noSession = "no session in session file(" + path_ + "): run quillpost auth to log in";
  enum Has { kNothing, kEmpty, kOtherVersion, kDangling, kDamaged, kLoggedIn };
  struct Case {
    const char* name;
    Has file;
    SessionStart start;
    std::string error;   // "" when the run may start
    bool stored = false;  // starts from the stored key (else from no key on DC 2)
  } cases[] = {
      {"tool call, no file", kNothing, SessionStart::kExisting, notFound},
      {"tool call, link to no file", kDangling, SessionStart::kExisting, notFound},
      {"tool call, empty file", kEmpty, SessionStart::kExisting, noSession},
      {"tool call, another version", kOtherVersion, SessionStart::kExisting, noSession},
      {"tool call, damaged file", kDamaged, SessionStart::kExisting, "load: unmarshal: "},
      {"tool call, logged in", kLoggedIn, SessionStart::kExisting, "", true},
      {"login, no file", kNothing, SessionStart::kMayCreate, ""},
      {"login, link to no file", kDangling, SessionStart::kMayCreate, ""},
      {"login, empty file", kEmpty, SessionStart::kMayCreate, ""},
      {"login, damaged file", kDamaged, SessionStart::kMayCreate, "load: unmarshal: "},
      {"login, logged in", kLoggedIn, SessionStart::kMayCreate, "", true},
      {"new login, damaged file", kDamaged, SessionStart::kFresh, ""},
      {"new login, logged in", kLoggedIn, SessionStart::kFresh, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(dir_ + "/target.json");
    switch (c.file) {
      case kNothing: break;
      case kEmpty: WriteFile(path_, ""); break;
      case kOtherVersion: WriteFile(path_, R"({"Version":2,"Data":{}})"); break;
      case kDangling: fs::create_symlink(dir_ + "/target.json", path_); break;
      case kDamaged: WriteFile(path_, "{\"Version\":1,"); break;
      case kLoggedIn: WriteFile(path_, loggedIn); break;
    }
    const std::string before = ReadFile(path_);
    SessionFileStore store(path_);
    auto state = Restore(store, 2, c.start);
    if (!c.error.empty()) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().text.substr(0, c.error.size()), c.error);
    } else {
      ASSERT_TRUE(state) << state.error().text;
      EXPECT_EQ(state->HasKey(), c.stored);
      EXPECT_EQ(state->dc, c.stored ? 4 : 2);
    }
    EXPECT_EQ(ReadFile(path_), before);  // restoring writes nothing
    EXPECT_FALSE(fs::exists(dir_ + "/target.json"));
    if (c.start == SessionStart::kFresh) {
      // The new login replaces what it saw.
      ASSERT_TRUE(Save(store, TestState(6), TestConfig()));
      EXPECT_EQ(Restore(store, 2)->salt, 6);
    }
  }
}

// Every save takes the lock file beside the session file, which other processes take too: a
// save waits while another holder keeps it.
TEST_F(SessionFileTest, SavesWaitForTheLockOfOtherWriters) {
  SessionFileStore store(path_);
  ASSERT_TRUE(Save(store, TestState(1), TestConfig()));
  auto held = os::FileLock::Acquire(path_ + ".lock");  // an open file of its own, as another process
  ASSERT_TRUE(held);
  std::atomic<bool> saved{false};
  std::thread writer([&] {
    EXPECT_TRUE(Save(store, TestState(2), TestConfig()));
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(saved.load()) << "the save did not wait for the lock";
  EXPECT_EQ((*DecodeSessionFile(ReadFile(path_)))->salt, 1);
  { auto release = std::move(*held); }
  writer.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(Restore(store, 2)->salt, 2);
}

// A writer killed between creating its temporary file and the rename leaves the file behind;
// the next write removes those whose process is gone.
TEST_F(SessionFileTest, StaleTemporaryFilesAreRemoved) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string prefix = ".session.json.tmp-";
  const std::vector<std::string> kept = {
      prefix + std::to_string(getppid()) + "-aaaaaa",  // its writer still runs
      prefix + "x-aaaaaa",                             // not a name this program makes
      ".other.json.tmp-" + std::to_string(gone) + "-aaaaaa",
  };
  for (const std::string& name : kept) WriteFile(dir_ + "/" + name, "{");
  WriteFile(dir_ + "/" + prefix + std::to_string(gone) + "-bbbbbb", "{");
  SessionFileStore store(path_);
  ASSERT_TRUE(store.Store("{}"));
  std::vector<std::string> want = kept;
  want.push_back("session.json");
  want.push_back("session.json.lock");
  std::vector<std::string> got = DirEntries();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Readers and writers in several threads of two processes: no reader ever meets a cut or
// empty file, and the key is never lost.
TEST_F(SessionFileTest, ConcurrentReadersAndWriters) {
  SessionFileStore seed(path_);
  ASSERT_TRUE(Save(seed, TestState(0), TestConfig()));
  constexpr int kRounds = 150;

  // Returns the number of failed reads.
  auto hammer = [&](int salts) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        SessionFileStore store(path_);
        for (int i = 0; i < kRounds; ++i) {
          if (t % 2 == 0) {
            if (!Save(store, TestState(salts + t * kRounds + i), TestConfig())) ++failures;
          } else {
            auto state = Restore(store, 1);
            if (!state || state->authKey != TestKey() || state->dc != 2) ++failures;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return failures.load();
  };

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(std::min(hammer(1000000), 100));
  int parentFailures = hammer(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed reads in the child process";
  EXPECT_EQ(parentFailures, 0);
  auto state = Restore(seed, 1);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->authKey, TestKey());
  // No temporary file is left; the lock file stays for the next writer.
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"session.json", "session.json.lock"}));
}

}  // namespace
}  // namespace qp::telegram
