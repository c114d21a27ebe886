// A `Shell` that records what the front asks of the window: every emitted view with its number,
// every window code and every address opened. Any thread may call it; a test may add a hook that
// runs inside `emit` (for instance to check that emits never overlap), and may have every
// opening fail as a desktop without a handler would.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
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
  [[nodiscard]] std::expected<void, NotOpened> open(std::string_view address) override;

  // Runs inside every `emit`, before the view is recorded.
  void on_emit(std::function<void(const View&)> hook);
  // From now on every address is recorded and then refused with `why`; none opens them again.
  void refuse_opening(std::optional<std::string> why);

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
  std::optional<std::string> refusal_;
};

}  // namespace front::testing
