// What the code every system shares (the .cpp files beside the headers) asks of the system's own
// side (linux/ or windows/), and the texts both sides use. Included by platform/ alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform::side {

// The error text of a file operation that met a pipe, socket, device or folder where it wants
// a regular file.
inline constexpr std::string_view kNotRegular = "not a regular file";

// Whether the system error number `code` of a file operation is a conflict that may pass when
// another program lets go of the file (see files::is_passing_conflict).
[[nodiscard]] bool is_passing_code(int code);

// Whether two names of a path (the parts a path iterates over) are one name to the system:
// byte for byte on Linux; on Windows without regard to case, as its file systems compare names,
// and a root folder written with either separator.
[[nodiscard]] bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

// Gives the calling thread the name `name`, at most 15 bytes of whole characters.
void name_thread(std::string_view name);

// The vector registers a processor has, as far as the register wipe cares.
enum class VectorUnit : std::uint8_t {
  Sse,     // xmm0-xmm15
  Avx,     // their upper halves, ymm0-ymm15
  Avx512,  // zmm0-zmm15 and zmm16-zmm31
};

// Zeroes what a returned function may have left in the first sixteen vector registers of
// `unit`, as far as the system's calling convention lets a function clobber them (the shared
// part of the wipe clears zmm16-zmm31, which no convention keeps). Uses no other register.
void wipe_first_vector_registers(VectorUnit unit) noexcept;

}  // namespace platform::side
