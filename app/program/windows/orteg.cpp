// The launcher program on Windows. The system hands the command line over as UTF-16; the shell
// takes every text as UTF-8.
#include <string>
#include <vector>

#include "app/main.h"
#include "platform/text_path.h"

int wmain(int argc, wchar_t** argv) {
  app::main::Startup startup;
  for (int i = 0; i < argc; ++i) {
    const std::wstring_view arg(argv[i]);
    startup.args.push_back(platform::text_path::text_of(std::u16string(arg.begin(), arg.end())));
  }
  startup.registrations = app::main::program_registrations();
  return app::main::main(startup);
}
