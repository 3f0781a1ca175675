"""pdb through breakpoint() in a development run, in a terminal: the
application's program stops at the prompt on the terminal that started
runner, `p x` prints the value, `c` lets the program run to its end.

    pdb_test.py WITH_DISPLAY RUNNER
"""

import os
import pty
import select
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GUARD_SECONDS = 60


class Terminal:
    """runner on a pseudo-terminal of its own, under the display harness."""

    def __init__(self, argv, environment, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execve(argv[0], argv, environment)
        self.seen = b""

    def expect(self, text):
        deadline = time.monotonic() + GUARD_SECONDS
        while text.encode() not in self.seen:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no {text!r} on the terminal within {GUARD_SECONDS} s; "
                                     "it shows:\n" + self.seen.decode(errors="replace"))
            if not select.select([self.fd], [], [], remaining)[0]:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:  # EIO: every process on the terminal is gone
                chunk = b""
            if not chunk:
                raise AssertionError(f"the terminal closed before {text!r}; it shows:\n"
                                     + self.seen.decode(errors="replace"))
            self.seen += chunk
        # What comes after is what the next expect reads.
        self.seen = self.seen[self.seen.index(text.encode()) + len(text):]

    def type(self, line):
        os.write(self.fd, line.encode() + b"\n")

    def status(self):
        deadline = time.monotonic() + GUARD_SECONDS
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        raise AssertionError("the application did not end after pdb's `c`")

    def kill(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)  # with what it started
        except ProcessLookupError:
            pass


def main():
    with_display, runner = sys.argv[1:3]
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("PYTHON", "NORVALE_"))}
    # Named as an author types it, relative to the current directory.
    environment.update(NORVALE_APP_PROGRAM="pdb_program.py", TERM="dumb",
                       PYTHONDONTWRITEBYTECODE="1")  # the source tree stays clean
    terminal = Terminal([with_display, "--xdg-tree", "--", runner], environment, HERE)
    try:
        # As under python3, the program's folder is sys.path[0], absolute,
        # so that a change of directory keeps the folder's modules importable.
        terminal.expect(f"folder: {HERE}\r\n")
        terminal.expect("stdin is a terminal: True")
        terminal.expect("(Pdb) ")
        terminal.type("p x")
        terminal.expect("42")
        terminal.expect("(Pdb) ")
        terminal.type("c")
        terminal.expect("after pdb, x is 42")
        status = terminal.status()
        if status != 0:
            raise AssertionError(f"the application ended with {status}")
    except BaseException:
        terminal.kill()
        raise
    print("pdb: stopped at breakpoint(), printed x, continued to the end")


if __name__ == "__main__":
    main()
