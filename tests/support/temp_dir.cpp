/*
 * Claims a directory by trying random names until one can be created, up to 100 times, and deletes
 * it with its contents on destruction. Failure leaves path_ empty, and the destructor then does
 * nothing.
 */
#include "temp_dir.h"

#include <filesystem>
#include <random>
#include <system_error>

namespace qp::testing {

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // A random name, taken only if nobody else has it (create_directory fails on an existing one).
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string name = prefix + "-";
    // sizeof also counts the null that ends kChars, hence the - 1: the index runs from 0 to 35.
    for (int i = 0; i < 6; ++i) name.push_back(kChars[rng() % (sizeof kChars - 1)]);
    std::filesystem::path dir = base / name;
    if (std::filesystem::create_directory(dir, ec) && !ec) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      path_ = dir.generic_string();
    }
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qp::testing
