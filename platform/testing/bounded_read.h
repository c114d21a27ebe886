// Reading what a test's child writes into a pipe, within a bound: a child that hangs, or a
// process it started that keeps the pipe's end, never holds the test past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

namespace platform::testing {

// The pipe's next line with its line end, or what is left before the pipe's end (empty at its
// end); none when neither came within `bound`.
inline std::optional<std::string> read_line_within(const files::Handle& pipe,
                                                   std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::string line;
  std::uint8_t byte = 0;
  while (!line.ends_with('\n')) {
    const auto got = process::read_now(pipe, std::span(&byte, 1));
    if (!got || (*got && **got == 0)) break;
    if (!*got) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    line += static_cast<char>(byte);
  }
  return line;
}

// Everything the pipe holds up to its end; none when the end did not come within `bound`.
inline std::optional<std::string> drain_within(const files::Handle& pipe,
                                               std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::string text;
  std::uint8_t buffer[4096];
  while (true) {
    const auto got = process::read_now(pipe, buffer);
    if (!got || (*got && **got == 0)) return text;
    if (*got) {
      text.append(reinterpret_cast<const char*>(buffer), **got);
      continue;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform::testing
