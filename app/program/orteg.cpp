// The launcher program.
#include <string>
#include <vector>

#include "app/main.h"

// Passes the whole command line, program name included, and the registrations to the shell.
int main(int argc, char** argv) {
  app::main::Startup startup;
  startup.args.assign(argv, argv + argc);
  startup.registrations = app::main::program_registrations();
  return app::main::main(startup);
}
