// The environment: everything of the operating system the core works through, named in one
// record in the manner of LevelDB's `Env`. A caller hands it down by reference, as it does the
// agents; the program uses `Env::system()`, and tests put a fault-injecting environment in its
// place (core/testing/faulty_env.h) to fail a write, fill the disk, change a file after it was
// written, make a lock wait or make the credential store refuse, with a clock that never waits
// for real.
//
// A module that needs something more of the system adds it here (behind a `platform/` header)
// rather than inventing its own hook.
#pragma once

#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "platform/thread.h"

namespace core {

struct Env {
  platform::clock::Clock& clock;              // time, deadlines and pauses
  platform::files::FileSystem& files;         // files, folders, locks and free space
  platform::credentials::Store& credentials;  // the system's credential store
  platform::process::Processes& processes;    // programs started, other processes by id
  // names resolved and TCP connections made; the system's unless a test puts its own
  platform::tcp::Network& tcp = platform::tcp::system();
  // threads started to run on their own; the system's unless a test puts its own
  platform::thread::Threads& threads = platform::thread::system();

  // The system's own environment: real clocks, the local disks, the desktop's secret service
  // (each call limited to 20 s), the system's processes and its network. Made on first use; lives
  // for the process.
  [[nodiscard]] static const Env& system();
};

}  // namespace core
