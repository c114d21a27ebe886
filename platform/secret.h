// A buffer for secrets (passwords, request bodies, tokens, the kept session) that overwrites its
// whole capacity with zero when it is released or replaced, so a secret does not linger in freed
// memory.
//
// The bytes live only in memory handed out by `WipingAllocator`, which zeroes every block before
// it goes back to the heap: the block a growing buffer leaves behind when it moves is wiped as
// well, and there is no small-buffer copy inside the object itself.
//
// Tests may watch released blocks (`watch_releases`): the watch sees each block once before and
// once after it is wiped, still owned by the allocator. The watch is the module's one piece of
// process-wide state; it is meant for tests that run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

// Overwrites `size` bytes at `data` with zero in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

// The bytes usable in `block`, a block from std::malloc: at least what was asked for, and all
// that a wipe of the block must cover.
[[nodiscard]] std::size_t malloc_size(void* block) noexcept;

// Zeroes every vector register the processor has (all are the caller's to save).
void wipe_vector_registers() noexcept;

// Overwrites what functions that have returned left behind on this thread: `stack_size` bytes
// of the stack just below the caller's frame (a TLS library's ciphers keep blocks of what they
// encrypt in stack scratch space) and the vector registers (copies of memory pass through them
// and stay until overwritten; saving the registers for a signal, or for resolving a symbol
// lazily, writes them onto the stack). `stack_size` must fit in the thread's free stack; the
// area stays taken until the caller returns. Always inlined: the area must be taken in the
// caller's own frame, right where its callees' frames lay.
[[gnu::always_inline]] inline void wipe_traces(std::size_t stack_size) noexcept {
  void* area = __builtin_alloca(stack_size);
  wipe(area, stack_size);
  wipe_vector_registers();
}

// Keeps this process out of core dumps, so that a crash does not write its secrets to disk: the
// process is made non-dumpable (which also keeps other processes of the user from reading its
// memory) and its core size limit set to zero (the soft one). Programs started from it are
// dumpable again.
// True when both took.
bool keep_out_of_core_dumps() noexcept;

// Sees a released block of secret memory: `wiped` is false just before the wipe, true after it.
using ReleaseWatch = void (*)(std::span<const std::byte> block, bool wiped);
// Installs `watch` (nullptr removes it).
void watch_releases(ReleaseWatch watch) noexcept;
// Hands the block to the watch, if any; used by `WipingAllocator`.
void report_release(const void* data, std::size_t size, bool wiped) noexcept;

// An allocator whose blocks are wiped before they are freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    report_release(p, n * sizeof(T), false);
    wipe(p, n * sizeof(T));
    report_release(p, n * sizeof(T), true);
    ::operator delete(p);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit Secret(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~Secret() { clear(); }
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  [[nodiscard]] std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] std::size_t capacity() const { return bytes_.capacity(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  // Appending may move the bytes to a larger block; the old block is wiped on its way out.
  void reserve(std::size_t size) { bytes_.reserve(size); }
  void append(std::string_view bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void push_back(char c) { bytes_.push_back(static_cast<std::uint8_t>(c)); }

  // Wipes the whole capacity and leaves the buffer empty: the block goes back through the
  // allocator, which wipes it.
  void clear() noexcept { Bytes().swap(bytes_); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.view() == b.view(); }

 private:
  using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
  Bytes bytes_;
};

}  // namespace platform
