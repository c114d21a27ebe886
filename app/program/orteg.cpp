// The launcher program.
#include <string>
#include <vector>

#include "app/main.h"

int main(int argc, char** argv) {
  app::main::Startup startup;
  startup.args.assign(argv, argv + argc);
  return app::main::main(startup);
}
