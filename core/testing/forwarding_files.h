// A file system that hands every call to another one unchanged: the base of a test's own
// wrapper that needs to watch or change a few calls (which paths were asked, what happens
// between two reads of a file) beyond what the fault-injecting environment offers. A test
// overrides only the calls it cares about and calls the base for the rest.
#pragma once

#include "platform/files.h"

namespace core::testing {

// Keeps no state beyond the reference to the wrapped file system, so it adds no locking of its
// own. Each override makes one call, to the method of the same name, and returns its result,
// errors included. Calls the wrapped object makes on itself stay inside it and do not come back
// through a derived class's overrides.
class ForwardingFiles : public platform::files::FileSystem {
 public:
  // Stores a reference, not a copy: `inner` must outlive this object.
  explicit ForwardingFiles(platform::files::FileSystem& inner) : inner_(inner) {}

  using Dir = platform::files::Dir;
  using File = platform::files::File;
  using Handle = platform::files::Handle;
  using IoError = platform::files::IoError;
  using Status = platform::files::Status;
  // Names the same std::expected type the interface returns, as the overrides need to match it.
  template <class T>
  using Result = std::expected<T, IoError>;

  Result<Dir> open_dir(const std::filesystem::path& path) override { return inner_.open_dir(path); }
  Result<Dir> open_dir_at(const Dir& dir, const std::string& name) override {
    return inner_.open_dir_at(dir, name);
  }
  // Each opening call is forwarded on its own: a wrapper that overrides this one does not see
  // open_regular or open_regular_at.
  Result<File> open_read(const std::filesystem::path& path) override {
    return inner_.open_read(path);
  }
  Result<File> open_regular(const std::filesystem::path& path) override {
    return inner_.open_regular(path);
  }
  Result<File> open_regular_at(const Dir& dir, const std::string& name) override {
    return inner_.open_regular_at(dir, name);
  }
  Result<File> create_at(const Dir& dir, const std::string& name,
                         platform::files::Create existing) override {
    return inner_.create_at(dir, name, existing);
  }
  Result<Status> status(const std::filesystem::path& path, platform::files::Links links) override {
    return inner_.status(path, links);
  }
  Result<Status> status_at(const Dir& dir, const std::string& name) override {
    return inner_.status_at(dir, name);
  }
  Result<Status> status_of(const Handle& handle) override { return inner_.status_of(handle); }
  Result<std::vector<std::string>> list(const Dir& dir) override { return inner_.list(dir); }
  Result<void> make_dir_at(const Dir& dir, const std::string& name) override {
    return inner_.make_dir_at(dir, name);
  }
  Result<void> make_dirs(const std::filesystem::path& path) override {
    return inner_.make_dirs(path);
  }
  Result<void> remove_at(const Dir& dir, const std::string& name, Status::Type type) override {
    return inner_.remove_at(dir, name, type);
  }
  Result<void> remove_dir(const std::filesystem::path& path) override {
    return inner_.remove_dir(path);
  }
  // A wrapper that watches renames must override the path form below as well, since neither goes
  // through the other here.
  Result<void> rename_at(const Dir& from_dir, const std::string& from, const Dir& to_dir,
                         const std::string& to) override {
    return inner_.rename_at(from_dir, from, to_dir, to);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_.rename(from, to);
  }
  // `buffer` views the caller's memory, so an override can change the bytes there after the base
  // call has filled them. Reads through read_at bypass this method.
  Result<std::size_t> read(const File& file, std::span<std::uint8_t> buffer) override {
    return inner_.read(file, buffer);
  }
  Result<std::size_t> read_at(const File& file, std::uint64_t offset,
                              std::span<std::uint8_t> buffer) override {
    return inner_.read_at(file, offset, buffer);
  }
  Result<void> write(const File& file, std::string_view bytes) override {
    return inner_.write(file, bytes);
  }
  Result<void> cut(const File& file, std::uint64_t size) override { return inner_.cut(file, size); }
  Result<void> sync(const Handle& handle) override { return inner_.sync(handle); }
  // The reference is not const: whatever the wrapped close does to the object shows in the
  // caller's own `file`.
  Result<void> close(File& file) override { return inner_.close(file); }
  Result<bool> lock(const Handle& handle, platform::files::Wait wait) override {
    return inner_.lock(handle, wait);
  }
  // The nested result keeps a failure (an IoError) apart from a success that holds no Dir.
  Result<std::optional<Dir>> lock_dir(const std::filesystem::path& path,
                                      platform::files::Wait wait) override {
    return inner_.lock_dir(path, wait);
  }
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) override {
    return inner_.free_bytes(path);
  }
  Result<std::filesystem::path> real_path(const std::filesystem::path& path) override {
    return inner_.real_path(path);
  }

 private:
  // Private, so a derived class reaches the wrapped object through this class's methods, as in
  // ForwardingFiles::read(file, buffer).
  platform::files::FileSystem& inner_;
};

}  // namespace core::testing
