#include "os/file.h"
#include "os/file_faults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qp::os {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qp-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions can't be used in a function
  // that returns a value.
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(ReplaceFile(path, text).ok(), true);
    return path;
  }

  std::string dir_;
};

TEST_F(FileTest, ReadFileLimitsAndKinds) {
  const std::string small = Put("small", "12345");
  // Nothing ever opens this FIFO for writing, so a ReadFile that opened it in blocking mode would
  // hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t limit;
    std::optional<std::string> text;  // when read
    std::string error;                // otherwise
  } cases[] = {
      {small, 5, "12345", ""},
      {small, 4, std::nullopt, "read " + small + ": file too large"},
      {dir_ + "/none", 5, std::nullopt, ""},
      {dir_, 5, std::nullopt, "read " + dir_ + ": is a directory"},
      {dir_ + "/fifo", 5, std::nullopt, "read " + dir_ + "/fifo: not a regular file"},
      {"/dev/zero", 5, std::nullopt, "read /dev/zero: not a regular file"},
      {small + "/below", 5, std::nullopt, "open " + small + "/below: not a directory"},
  };
  for (const Case& c : cases) {
    auto got = ReadFile(c.path, c.limit);
    // An empty error means the read must succeed. The "/none" row has neither text nor error: a
    // missing file succeeds with nullopt, which the comparison below checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text, c.error);
      EXPECT_TRUE(got.error().Is(ErrorKind::kIo));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.text) << c.path;
  }
}

// A write call that takes at most three bytes at a time and is interrupted every other call.
int calls = 0;
// Odd calls write and even calls fail with EINTR, so the writer must both advance by the short
// count and retry.
ssize_t Choppy(int fd, const void* data, size_t size) {
  if (++calls % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, size < 3 ? size : 3);
}
// Fails with an error that must be passed on, unlike EINTR, which must be retried.
ssize_t Broken(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
// Reports no progress and no error; a loop that just tried again would never end, so WriteAll has
// to answer with EIO.
ssize_t Stuck(int, const void*, size_t) { return 0; }

TEST_F(FileTest, WriteAllFinishesPartialAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "partial writes, interrupted ones";
  EXPECT_EQ(WriteAll(fds[1], text, Choppy), 0);
  // The text has 32 bytes, so it takes 11 writes of at most three bytes with 10 interruptions
  // between them, 21 calls in all.
  EXPECT_GT(calls, 20);
  EXPECT_EQ(WriteAll(fds[1], text, Broken), ENOSPC);
  EXPECT_EQ(WriteAll(fds[1], text, Stuck), EIO);
  // With nothing to write the call must not be made at all, or Broken's ENOSPC would come back.
  EXPECT_EQ(WriteAll(fds[1], "", Broken), 0);
  ::close(fds[1]);
  // One byte more than the text, so that anything written twice would show in the count read.
  // Broken and Stuck put nothing into the pipe.
  std::string got(text.size() + 1, '\0');
  EXPECT_EQ(::read(fds[0], got.data(), got.size()), static_cast<ssize_t>(text.size()));
  got.resize(text.size());
  EXPECT_EQ(got, text);
  ::close(fds[0]);
}

TEST_F(FileTest, ReplaceFileSwapsWholeFilesAndLeavesNoTemporary) {
  const std::string path = Put("f", "old");
  ReplaceOptions options;
  options.mode = 0640;
  ASSERT_TRUE(ReplaceFile(path, "new text", options));
  auto text = ReadFile(path, 100);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "new text");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The target is the single entry left, so neither replacement left its temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // No folder: nothing is created, errno and the error name the cause.
  Status missing = ReplaceFile(dir_ + "/no/f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(missing.error().text, "create temporary file in " + dir_ + "/no: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kIo));

}

#ifdef QUILLPOST_TEST_SEAMS
// Each step of a replacement failing in turn (the fault twin of file_faults.h), and the lock
// refused: the error names the step, the temporary file and the system's reason, errno holds
// the error, the file keeps its old contents and no temporary file is left.
TEST_F(FileTest, FailedStepsLeaveTheOldFile) {
  const std::string path = Put("f", "old");
  const std::string tmp = dir_ + "/.f.tmp-";
  struct Case {
    FileCall call;
    int err;
    std::string start, end;  // of the error text
  } cases[] = {
      {FileCall::kWrite, ENOSPC, "write " + tmp, ": no space left on device"},
      {FileCall::kSync, EIO, "sync " + tmp, ": input/output error"},
      {FileCall::kRename, EROFS, "rename " + tmp, ": read-only file system"},
      {FileCall::kLock, ENOLCK, "lock " + dir_ + "/f.lock", ": no locks available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Lives for one round of the loop, so its fault is gone before the next case sets its own.
    FileFault fault(c.call, c.err);
    Status status;
    // ReplaceFile never takes a lock, so this case calls Acquire itself and copies the error into
    // status for the shared checks. errno is checked just for ReplaceFile, which sets it on
    // purpose.
    if (c.call == FileCall::kLock) {
      auto lock = FileLock::Acquire(dir_ + "/f.lock");
      if (!lock) status = lock.error();
    } else {
      status = ReplaceFile(path, "new");
      EXPECT_EQ(errno, c.err);
    }
    ASSERT_FALSE(status);
    const std::string& text = status.error().text;
    // The start and end are matched apart because the temporary name has six random characters
    // between them.
    EXPECT_TRUE(text.starts_with(c.start) && text.ends_with(c.end)) << text;
    EXPECT_TRUE(status.error().Is(ErrorKind::kIo));
    auto kept = ReadFile(path, 100);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, "old");
    std::vector<std::string> names = *ListFolder(dir_);
    // Acquire creates the lock file before it asks for the lock, so a refused lock still leaves it
    // in the folder. In the earlier rounds there is nothing to erase.
    std::erase(names, "f.lock");
    EXPECT_EQ(names, std::vector<std::string>{"f"});
  }
  // Once the fault is gone the same calls go through.
  EXPECT_TRUE(ReplaceFile(path, "new"));
  EXPECT_TRUE(FileLock::Acquire(dir_ + "/f.lock"));
}
#endif

// These helpers work on strings and error numbers alone, so no fixture folder is needed.
TEST(FileNames, DirNameAndReason) {
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("x/y/a"), "x/y");
  EXPECT_EQ(Reason(ENOENT), "no such file or directory");
  EXPECT_EQ(SysError("open", "/p", EACCES).text, "open /p: permission denied");
}

}  // namespace
}  // namespace qp::os
