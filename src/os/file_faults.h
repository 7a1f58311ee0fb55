// The file layer's fault twin: in test builds a test can make the system calls behind
// ReplaceFile (write, sync, rename) and FileLock::Acquire (lock) fail on demand, the way a full
// disk, a failing device, a read-only folder or a lock the system refuses would make them fail,
// without having to arrange any of those. Without the test seams InjectedFault is a constant 0
// and the calls go straight to the system.
#pragma once

namespace qp::os {

// The calls a fault can be injected into.
enum class FileCall { kWrite, kSync, kRename, kLock };

#ifdef QUILLPOST_TEST_SEAMS

// The error number a call of this kind fails with now instead of reaching the system; 0 when
// it goes through.
int InjectedFault(FileCall call);

// While the object lives, every call of its kind, in every thread of the process, fails with
// `err` (an errno value). One fault per kind at a time.
class FileFault {
 public:
  FileFault(FileCall call, int err);
  ~FileFault();
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;

 private:
  FileCall call_;
};

#else

constexpr int InjectedFault(FileCall) { return 0; }

#endif

}  // namespace qp::os
