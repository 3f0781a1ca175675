"""Shows the window, then waits until the application is closed, and saves
its state in a finally block and in an exit handler, into STATE_DIR.

WAIT says how it waits: "sleep", "queue" or "event". ANSWER says what it
does when it learns of the close: "nothing", "status" (ends with status 4)
or "ignore" (waits on).
"""

import atexit
import os
import queue
import sys
import threading
import time

import norvale


def save(name):
    with open(os.path.join(os.environ["STATE_DIR"], name), "w") as file:
        file.write("saved\n")


atexit.register(save, "at-exit")
waits = {
    "sleep": lambda: time.sleep(600),
    "queue": lambda: queue.Queue().get(),
    "event": lambda: threading.Event().wait(),
}
norvale.send_bytes(int(os.environ["ZEMTRA_NORVALE_PORT"]), b"ready\tClose me")
try:
    waits[os.environ["WAIT"]]()
except SystemExit:
    print("told of the close", flush=True)
    if os.environ["ANSWER"] == "status":
        sys.exit(4)
    if os.environ["ANSWER"] == "ignore":
        threading.Event().wait()
    raise
finally:
    save("finally")
