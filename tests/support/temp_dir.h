// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
#pragma once

#include <string>

namespace qp::testing {

class TempDir {
 public:
  // Creates <tmp>/<prefix>-XXXXXX. On failure path() is empty.
  explicit TempDir(const std::string& prefix = "qp-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qp::testing
