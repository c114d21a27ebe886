// standin_launcher: a launcher that starts a game the way the real one does and then ends badly,
// for the tests of a game that outlives its launcher on Windows. It lies beside the test program.
//
//   standin_launcher <instance folder> <game log>
//
// starts the build's Java at "runtime/bin/java.exe" in the instance folder through the launch
// module (its command line, the ticket on its input, "launcher.lock"), writes the game's process
// id and a line break, then reads its standard input: "crash" makes it crash (an access
// violation, taken by no handler of its own), the end of the input ends it with 0. A test may
// also end it from outside at any time. On a failure it writes the failure and ends with 2.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/env.h"
#include "game/java/launch.h"
#include "platform/text_path.h"
#include "platform/windows/system.h"

namespace {

// A crash as the system sees one: no handler of the program's takes it, and no debugger is
// asked (which Wine would start), so the process ends with the access violation's status.
[[noreturn]] void crash() {
  ::SetUnhandledExceptionFilter(
      [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  ::ExitProcess(3);  // not reached
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::_setmode(_fileno(stdout), _O_BINARY);
  if (argc != 3) return 99;
  const std::filesystem::path instance = argv[1];
  const std::filesystem::path log = argv[2];
  const proto::Launch launch{.java = "runtime/bin/java.exe",
                             .main_class = "game.Main",
                             .classpath = {"libraries/game.jar"},
                             .jvm_args = {"-Xmx${memory_mb}M"},
                             .game_args = {"--username", "${player_name}"}};
  proto::Server server;
  server.id = "s1";
  server.discovery_url = "https://play.example/discovery.json";
  server.address = {.host = "mc.example", .port = 25565};
  const proto::Profile profile{.id = "0f4e8d2c-uuid", .name = "steve"};
  const core::Env& env = core::Env::system();
  auto args = game::launch::command_line(instance, launch, server, profile, 1024);
  if (!args) {
    std::printf("%s\n", args.error().text().c_str());
    return 2;
  }
  auto game = game::launch::spawn_game(env, instance, launch, *args, "ticket", log, 1, 17);
  if (!game) {
    std::printf("%s\n", game.error().text().c_str());
    return 2;
  }
  std::printf("%u\n", static_cast<unsigned>(game->id()));
  std::fflush(stdout);
  char line[64] = {};
  if (std::fgets(line, sizeof(line), stdin) != nullptr && std::string(line).starts_with("crash")) {
    crash();
  }
  return 0;
}
