// The platform layer's contracts, written against its interface only, so that the same tests
// run on every implementation (file_test.cpp adds POSIX-only cases).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/file.h"
#include "os/socket.h"
#include "os/system.h"

namespace qp::os {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps two test runs at the same time apart. Whatever an earlier
// process with the same id left there is deleted first, so the folder starts empty; the tests that
// use it remove it themselves at their end.
std::string TempDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(ProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

TEST(Waker, WakesAPollUntilDrained) {
  Waker waker;
  PollItem item{waker.handle(), kReadable, 0};
  int err = 0;
  EXPECT_EQ(Poll({&item, 1}, 0, &err), 0);
  waker.Wake();
  waker.Wake();
  // Two wakes are pending, yet the result is 1, because Poll counts ready items and not wakes.
  EXPECT_EQ(Poll({&item, 1}, 1000, &err), 1);
  EXPECT_TRUE(item.got & kReadable);
  waker.Drain();
  // One Drain has to swallow both wakes, or this poll would still see the handle readable.
  EXPECT_EQ(Poll({&item, 1}, 0, &err), 0);

  // From another thread, while the poll waits without a limit.
  std::thread other([&] {
    // The pause makes it likely that the main thread is already inside Poll. Should the wake come
    // first, it stays pending until drained, so the poll returns either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waker.Wake();
  });
  // With no time limit, a lost wake shows up as a hanging test and not as a failed comparison.
  EXPECT_EQ(Poll({&item, 1}, -1, &err), 1);
  other.join();
}

TEST(Socket, ConnectsSendsReceivesAndSeesTheEnd) {
  Listener l = Listen("127.0.0.1", 0);
  ASSERT_EQ(l.failure, Listener::kNone) << ErrorText(l.error);
  ASSERT_GT(l.port, 0);

  int err = -1;
  std::string resolveError;
  Socket client = StartConnect("127.0.0.1", l.port, &err, &resolveError);
  ASSERT_TRUE(client.valid()) << ErrorText(err) << resolveError;
  bool retry = false, busy = false;
  // The listener is blocking, so this waits for the client's connection to arrive; the accepted
  // socket is then used as the blocking side of the pair.
  Socket server = Accept(l.socket, &retry, &busy);
  ASSERT_TRUE(server.valid());
  PollItem item{client.handle(), kWritable, 0};
  // Writable only means that the connect has finished, well or badly; ConnectError tells which.
  ASSERT_EQ(Poll({&item, 1}, 5000, &err), 1);
  EXPECT_EQ(ConnectError(client), 0);
  SetNoDelay(client);

  Transfer sent = Send(client, "hello", 5);
  EXPECT_EQ(sent.kind, Transfer::kDone);
  EXPECT_EQ(sent.bytes, 5u);
  char buf[16];
  Transfer got = Receive(server, buf, sizeof buf);
  ASSERT_EQ(got.kind, Transfer::kDone);
  EXPECT_EQ(std::string(buf, got.bytes), "hello");

  // Nothing more to read on the non-blocking side, then the peer's close.
  EXPECT_EQ(Receive(client, buf, sizeof buf).kind, Transfer::kWouldBlock);
  // SendAll needs a blocking socket, which is why the server side sends here and not the client.
  ASSERT_TRUE(SendAll(server, "bye", 3));
  server.Close();
  item = {client.handle(), kReadable, 0};
  // The data and the close may both have arrived by now. The three bytes must still be delivered
  // before kClosed is reported.
  ASSERT_EQ(Poll({&item, 1}, 5000, &err), 1);
  got = Receive(client, buf, sizeof buf);
  ASSERT_EQ(got.kind, Transfer::kDone);
  EXPECT_EQ(std::string(buf, got.bytes), "bye");
  ASSERT_EQ(Poll({&item, 1}, 5000, &err), 1);
  EXPECT_EQ(Receive(client, buf, sizeof buf).kind, Transfer::kClosed);
}

TEST(Socket, RefusedConnectAndBadAddresses) {
  // A port that was just free: the connect fails, at once or when polled.
  Listener l = Listen("127.0.0.1", 0);
  ASSERT_EQ(l.failure, Listener::kNone);
  int port = l.port;
  l.socket.Close();
  int err = 0;
  std::string resolveError;
  Socket s = StartConnect("127.0.0.1", port, &err, &resolveError);
  // The system may report the refusal from the connect call itself or only later through the poll,
  // so both outcomes are accepted.
  if (s.valid()) {
    PollItem item{s.handle(), kWritable, 0};
    ASSERT_EQ(Poll({&item, 1}, 5000, &err), 1);
    EXPECT_NE(ConnectError(s), 0);
  } else {
    EXPECT_NE(err, 0);
  }

  // The text overload resolves numeric addresses only, so this fails without a name lookup and
  // nothing is sent to port 443. Assigning to s also closes the socket of the first half.
  s = StartConnect("not-an-address", 443, &err, &resolveError);
  EXPECT_FALSE(s.valid());
  EXPECT_FALSE(resolveError.empty());
  EXPECT_EQ(Listen("localhost", 0).failure, Listener::kAddress);
}

TEST(Random, FillsEveryByteInChunks) {
  // More than one 256-byte chunk, and an odd tail.
  std::string a(1000, '\0'), b(1000, '\0');
  // 1000 bytes are three chunks of 256 and a tail of 232. The check on the last 256 bytes, from
  // offset 744, covers that whole tail.
  ASSERT_TRUE(RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // A tail left unfilled would be zeros.
  EXPECT_NE(a.substr(744), std::string(256, '\0'));
  // A null pointer is allowed as long as the size is zero.
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(LocalTime, GivesACivilTimeThatMovesWithTheClock) {
  auto t = LocalTime(1700000000);
  ASSERT_TRUE(t);
  // 2023-11-14 22:13:20 UTC: any zone puts it on the 14th or 15th of November 2023.
  EXPECT_EQ(t->year, 2023);
  EXPECT_EQ(t->month, 11);
  EXPECT_TRUE(t->day == 14 || t->day == 15) << t->day;
  // Zones in use today differ from UTC by whole minutes, so the second is the same in each. Adding
  // 61 seconds moves 20 to 21 and the minute on by one, with the remainder handling a step from 59
  // to 0.
  EXPECT_EQ(t->second, 20);
  auto later = LocalTime(1700000000 + 61);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->second, 21);
  EXPECT_EQ(later->minute, (t->minute + 1) % 60);
}

TEST(Home, IsAFolderName) {
  auto home = HomeFolder();
  if (!home) GTEST_SKIP() << home.error().text;
  EXPECT_FALSE(home->empty());
}

TEST(Paths, JoinCleanAndSplit) {
  const std::string s(1, kSeparator);
  // The table is written with '/' and converted here, so the same cases hold on a platform with
  // another separator.
  auto native = [&](std::string p) {
    for (char& c : p) if (c == '/') c = kSeparator;
    return p;
  };
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"/home/a", "/home/a/.q/s.json"},
      {"/home/a/", "/home/a/.q/s.json"},
      {"/home//a/./b/..", "/home/a/.q/s.json"},
      {"/", "/.q/s.json"},
      {"/..", "/.q/s.json"},
      {"", ".q/s.json"},
      {"a/../..", "../.q/s.json"},
  };
  for (const Case& c : cases) {
    // Cleaning happens on the joined path: "/.." cannot climb above the root, "a/../.." keeps the
    // one ".." that has nothing left to cancel, and an empty folder gives a relative path without
    // a leading separator.
    EXPECT_EQ(CleanJoin(native(c.dir), ".q/s.json"), native(c.want)) << c.dir;
  }
  EXPECT_EQ(JoinPath(native("/a"), "b"), native("/a/b"));
  EXPECT_EQ(DirName(native("/a/b")), native("/a"));
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(BaseName(native("/a/b")), "b");
  EXPECT_EQ(ParentFolder(native("/a//b")), native("/a"));
  // The parent of a top-level entry is the root itself, not an empty string.
  EXPECT_EQ(ParentFolder(native("/b")), s);
  EXPECT_TRUE(IsAbsolute(native("/a")));
  EXPECT_FALSE(IsAbsolute("a"));
}

TEST(Files, MakeReplaceReadInspectRemove) {
  const std::string base = TempDir("qp-os-files");
  const std::string dir = JoinPath(JoinPath(base, "x"), "y");
  ASSERT_TRUE(MakeFolders(dir));
  ASSERT_TRUE(MakeFolders(dir));  // an existing folder is fine
  EXPECT_TRUE(Inspect(dir, true).isFolder);

  const std::string path = JoinPath(dir, "f.json");
  ASSERT_TRUE(ReplaceFile(path, "one"));
  // The second call finds the file already there and must replace its whole content, not fail or
  // append.
  ASSERT_TRUE(ReplaceFile(path, std::string(5000, 'z')));
  auto text = ReadFile(path, 5000);
  ASSERT_TRUE(text);
  EXPECT_EQ(**text, std::string(5000, 'z'));
  // The limit is inclusive: 5000 bytes pass with a limit of 5000, while 4999 gives an error and
  // not a shortened text.
  EXPECT_FALSE(ReadFile(path, 4999));
  PathInfo info = Inspect(path, false);
  EXPECT_TRUE(info.isRegular && info.ownedByUser && !info.isLink);
  // No temporary file is left beside it.
  EXPECT_EQ(*ListFolder(dir), std::vector<std::string>{"f.json"});

  // A file in the way of a folder.
  auto blocked = MakeFolders(JoinPath(path, "z"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrorKind::kIo));

  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(Inspect(path, false).exists);
  Status again = RemoveFile(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kIo));
  // Searching backwards from position 0 can only match at the start, so this checks the prefix;
  // the system's own text after it may vary.
  EXPECT_EQ(again.error().text.rfind("remove " + path + ": ", 0), 0u) << again.error().text;
  EXPECT_FALSE(ListFolder(path));
  auto none = ReadFile(path, 10);
  // A missing file is no error for ReadFile: the outer result is good and the inner value is
  // empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::remove_all(base);
}

TEST(FileLock, ExcludesASecondHolderUntilReleased) {
  const std::string base = TempDir("qp-os-lock");
  const std::string path = JoinPath(base, "lock");
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().text;
  std::atomic<bool> released{false}, secondHeld{false};
  std::thread other([&] {
    auto second = FileLock::Acquire(path);
    ASSERT_TRUE(second);
    secondHeld = true;
    // The flag is set before the first lock is dropped, so a second holder that sees it false got
    // in too early.
    EXPECT_TRUE(released.load());
  });
  // Gives the other thread time to reach Acquire. If it is slower than that, the check below still
  // passes, so a loaded machine cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(secondHeld.load());
  released = true;
  { FileLock drop = std::move(*first); }
  other.join();
  EXPECT_TRUE(secondHeld.load());
  fs::remove_all(base);
}

}  // namespace
}  // namespace qp::os
