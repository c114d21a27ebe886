#!/usr/bin/env python3
"""A terminal for the end-to-end runs: runs a command on a pseudo-terminal of its own, as a shell
runs one in the foreground (the command leads the terminal's session and its foreground process
group), keeps everything the terminal shows in OUTPUT, and types the terminal's interrupt key
(Ctrl-C) each time a line "ctrl-c" comes through the named pipe CONTROL. Its exit code is the
command's, or 128 and the signal's number when a signal ended it.

    terminal.py OUTPUT CONTROL COMMAND [ARG]...

Ctrl-C typed here goes where a real terminal sends it: the terminal's line discipline signals
the foreground process group, whatever that holds at the moment.
"""
import os
import pty
import select
import signal
import sys
import termios


def main():
    output_path, control_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    pid, terminal = pty.fork()
    if pid == 0:
        # What a shell gives a command it starts: the signals' default actions, whatever this
        # program was started with (a background job ignores SIGINT) or set for itself.
        for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGTERM,
                       signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    # Opened for reading and writing, so that a writer closing it never reads as its end.
    control = os.open(control_path, os.O_RDWR | os.O_NONBLOCK)
    interrupt = termios.tcgetattr(terminal)[6][termios.VINTR]
    pending = b""
    status = None
    with open(output_path, "ab", buffering=0) as output:
        while True:
            readable, _, _ = select.select([terminal, control], [], [], 0.1)
            if terminal in readable:
                try:
                    shown = os.read(terminal, 65536)
                except OSError:
                    shown = b""  # every process of the terminal let it go
                if shown:
                    output.write(shown)
                elif status is not None:
                    break
            if control in readable:
                pending += os.read(control, 4096)
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if line.strip() == b"ctrl-c":
                        os.write(terminal, interrupt)
            if status is None:
                ended, code = os.waitpid(pid, os.WNOHANG)
                if ended:
                    status = code
            # Processes the command left behind may keep the terminal open: once the command has
            # ended, what they still show is read until nothing more comes at once.
            if status is not None and terminal not in readable:
                break
    if os.WIFSIGNALED(status):
        sys.exit(128 + os.WTERMSIG(status))
    sys.exit(os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
