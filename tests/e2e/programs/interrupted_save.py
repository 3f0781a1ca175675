"""A child that the program started through sys.executable a moment ago
saves its work when Ctrl-C interrupts it. The application leads a process
group of its own, as a job of a shell does: Ctrl-C goes to every process of
the group, once."""

import os
import subprocess
import sys
import threading
import time

import norvale

CHILD = """
import sys, time
print("ready", flush=True)
try:
    time.sleep(60)
except KeyboardInterrupt:
    time.sleep(0.5)  # saving
    with open(sys.argv[1], "w") as f:
        f.write("saved")
"""

if __name__ == "__main__":
    os.setpgid(0, 0)
    child = subprocess.Popen([sys.executable, "-c", CHILD, os.environ["NORVALE_TEST_SAVE_TO"]],
                             stdout=subprocess.PIPE)
    child.stdout.readline()
    time.sleep(0.2)  # well older than the moment a signal takes to be handled
    norvale.send_bytes(int(os.environ["ZEMTRA_NORVALE_PORT"]), b"started")
    threading.Event().wait()
