// The zip writer over libzip: the archive is built in a buffer source of libzip's own and read
// back out once libzip has finished it, so no file is touched here.
#include "platform/zip.h"

#include <zip.h>

#include <cstdint>
#include <memory>

namespace platform::zip {
namespace {

constexpr std::uint32_t kDeflateLevel = 6;
// 1980-01-01 00:00:00 as the format writes it: the time 0, the date (year - 1980) << 9 |
// month << 5 | day.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// What an archive without entries is: its end record alone.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// An archive still open; discarded (nothing written) unless closed.
struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

std::unexpected<Error> failed(const zip_error_t& error) {
  zip_error_t copy = error;
  std::string text = zip_error_strerror(&copy);
  zip_error_fini(&copy);
  return std::unexpected(Error{std::move(text)});
}

std::unexpected<Error> failed(zip_t* archive) {
  return std::unexpected(Error{zip_strerror(archive)});
}

std::unexpected<Error> failed(zip_source_t* source) { return failed(*zip_source_error(source)); }

// Everything the finished buffer source holds.
std::expected<std::string, Error> read_out(zip_source_t* source) {
  if (zip_source_open(source) < 0) return failed(source);
  std::string out;
  char piece[65536];
  for (;;) {
    const zip_int64_t got = zip_source_read(source, piece, sizeof piece);
    if (got < 0) {
      auto error = failed(source);
      zip_source_close(source);
      return error;
    }
    if (got == 0) break;
    out.append(piece, static_cast<std::size_t>(got));
  }
  zip_source_close(source);
  return out;
}

}  // namespace

std::expected<std::string, Error> archive(std::span<const Entry> entries) {
  if (entries.empty()) return std::string(kEmptyArchive);
  zip_error_t error;
  zip_error_init(&error);
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return failed(error);
  Archive writer(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!writer) return failed(error);
  // The archive now owns a reference; this one keeps the buffer alive past its close.
  zip_source_keep(buffer.get());

  for (const Entry& entry : entries) {
    // The bytes stay the caller's until the archive is closed, within this call.
    Source content(zip_source_buffer(writer.get(), entry.bytes.data(), entry.bytes.size(), 0));
    if (!content) return failed(writer.get());
    const std::string name(entry.name);
    const zip_int64_t index =
        zip_file_add(writer.get(), name.c_str(), content.get(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return failed(writer.get());
    (void)content.release();  // the archive took it
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(writer.get(), at, ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
        zip_file_set_dostime(writer.get(), at, kDosTime, kDosDate, 0) < 0) {
      return failed(writer.get());
    }
  }
  if (zip_close(writer.get()) < 0) return failed(writer.get());
  (void)writer.release();  // closed and freed by zip_close
  return read_out(buffer.get());
}

}  // namespace platform::zip
