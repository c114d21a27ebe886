// What a start that fails tells the player; see start_message.h.
#include "app/start_message.h"

#include <fmt/format.h>

#include <string>

#include "app/main_open.h"
#include "desktop/loop.h"

namespace app::main {
namespace {

// Turns a failed start into a message box and keeps it before the player until it is closed.
// `said` picks the fixed words for the fault, `start_message` adds either a download button or the
// technical line, and `tell_failed_start` shows the box again after every press of that button.
// Nothing is shown when the error output can be seen. The views here point at string literals, so
// they stay valid for the whole run.
struct Said {
  std::string_view title;
  std::string_view text;
};

// The player's words for each fault.
constexpr Said kOther = {
    "Ортег не запустился",
    "Лаунчер не смог запуститься. Установите его заново; если это не поможет, напишите в "
    "поддержку и приложите текст ниже."};
// The text names the button «Скачать», so it has to change together with `kDownload`.
constexpr Said kNoRuntime = {
    "Ортег: не найден WebView2",
    "Окну лаунчера нужен Microsoft Edge WebView2 Runtime, а на этом компьютере его нет. Нажмите "
    "«Скачать»: откроется страница Microsoft, где он скачивается («Evergreen Bootstrapper»). "
    "Установите его и запустите лаунчер снова."};
constexpr Said kNoLoader = {
    "Ортег: не хватает файла программы",
    "Лаунчер не может открыть окно: рядом с ним нет файла WebView2Loader.dll, или этот файл "
    "повреждён. Его мог удалить или поместить в карантин антивирус. Установите лаунчер заново."};
constexpr Said kNoDataFolder = {
    "Ортег: нет папки для данных",
    "Система не назвала папку, в которой программы хранят свои данные (переменная среды "
    "LOCALAPPDATA не задана или задана не полным путём), и лаунчеру негде хранить свои файлы. "
    "Войдите в систему заново; если это не поможет, обратитесь к тому, кто настраивал компьютер."};
constexpr Said kSilentCopy = {
    "Ортег уже запущен и не отвечает",
    "Лаунчер уже запущен, но не отвечает. Подождите немного или завершите его в диспетчере "
    "задач, затем запустите лаунчер снова."};

constexpr std::string_view kClose = "Закрыть";
constexpr std::string_view kDownload = "Скачать";
// Below the message, once its link did not open: the system's reason and the address to copy.
constexpr std::string_view kPageNotOpened =
    "{}\n\nСистема не смогла открыть страницу ({}). Её адрес: {}";

// The reference is to a constant of this namespace and never dangles. `kOther` leaves the switch
// instead of returning, so a value outside the enumerators gets the general words too.
const Said& said(StartFault fault) {
  switch (fault) {
    case StartFault::kNoRuntime:
      return kNoRuntime;
    case StartFault::kNoLoader:
      return kNoLoader;
    case StartFault::kNoDataFolder:
      return kNoDataFolder;
    case StartFault::kSilentCopy:
      return kSilentCopy;
    case StartFault::kOther:
      break;
  }
  return kOther;
}

}  // namespace

desktop::window::MessageBox start_message(StartFault fault, std::string_view line) {
  const Said& words = said(fault);
  desktop::window::MessageBox box{.title = std::string(words.title),
                                  .text = std::string(words.text),
                                  .button = std::string(kClose),
                                  .link = {}};
  // Only this fault gets a link, and its `line` is left out: the player is told what to install,
  // not given a text to pass on.
  if (fault == StartFault::kNoRuntime) {
    box.link = std::string(kDownload);
  } else {
    // The general message asks the player to attach the text below it, so `line` has to come last,
    // after a blank line.
    box.text += "\n\n";
    box.text += line;
  }
  return box;
}

void tell_failed_start(StartFault fault, std::string_view line, desktop::loop::Loop* loop) {
  if (desktop::window::error_output_seen()) return;
  // Set before the first message, because the loop below waits inside `message_alone` while one is
  // shown. `loop` may be null, and then the message is shown without this step.
  if (loop != nullptr) loop->decline_hand_over([] { desktop::window::end_message_alone(); });
  desktop::window::MessageBox box = start_message(fault, line);
  // The untouched words are kept because `box.text` is rewritten after each press. Building from
  // them means a second failure replaces the first note and does not add another below it.
  const std::string text = box.text;
  while (desktop::window::message_alone(box) == desktop::window::MessageEnd::kLink) {
    // The message stays until the player closes it: the runtime is installed meanwhile.
    const auto command = explorer_command(kRuntimePage, false);
    // A command that could not be made is turned into the same type as a failed launch, so the
    // next line reads one error for both.
    const auto opened = command ? spawn_detached(*command)
                                : std::expected<void, OpenError>(std::unexpected(command.error()));
    // Once the page opens, the plain words return and an earlier failure note disappears.
    box.text = opened ? text : fmt::format(kPageNotOpened, text, opened.error().text, kRuntimePage);
  }
}

}  // namespace app::main
