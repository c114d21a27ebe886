// A small file system of a test's own, mounted inside its temporary folder for the test's length:
// the case of a disk the player mounted inside the game folder. Linux only.
//
// The mount is made in a mount namespace of the test thread's own, taken once per process (with
// every mount private to it): nothing of it is seen outside the test program, the threads the
// code under test starts afterwards see it, and a test program that ends in any way takes it
// with it. Where the test may not mount (not root, no right to a namespace), nothing is mounted
// and `why` says why, for the test's skip.
#pragma once

#ifndef _WIN32

#include <cstdint>
#include <filesystem>
#include <string>

namespace core::testing {

class SmallDisk {
 public:
  // Mounts a memory file system of `bytes` at the folder `at`, which must exist.
  SmallDisk(const std::filesystem::path& at, std::uint64_t bytes);
  // Unmounts it (what it holds goes with it).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace core::testing

#endif
