// A `Shell` that records what the front asks of the window: every emitted view with its number,
// every window code and every address opened. Any thread may call it; a test may add a hook that
// runs inside `emit` (for instance to check that emits never overlap).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "front/shell.h"
#include "front/view/view.h"

namespace front::testing {

class RecordingShell final : public Shell {
 public:
  void emit(const View& view) override;
  void window(std::uint8_t code) override;
  void open(std::string_view address) override;

  // Runs inside every `emit`, before the view is recorded.
  void on_emit(std::function<void(const View&)> hook);

  [[nodiscard]] std::vector<View> views() const;
  [[nodiscard]] std::vector<std::uint64_t> seqs() const;
  [[nodiscard]] std::vector<std::uint8_t> windows() const;
  [[nodiscard]] std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::function<void(const View&)> hook_;
  std::vector<View> views_;
  std::vector<std::uint8_t> windows_;
  std::vector<std::string> opened_;
};

}  // namespace front::testing
