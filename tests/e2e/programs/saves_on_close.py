"""Shows the window, then waits until the application is closed, and saves
its state in a finally block and in an exit handler, into STATE_DIR.

WAIT says how it waits: "sleep", "queue" or "event", or "end": its main
thread ends while a thread that is no daemon sleeps on, and the close comes
while the end waits for that thread. ANSWER says what it does when it
learns of the close: "nothing", "status" (ends with status 4) or "ignore"
(waits on).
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


def ready():
    norvale.send_bytes(int(os.environ["ZEMTRA_NORVALE_PORT"]), b"ready\tClose me")


def sleep_past_the_main_threads_end():
    def sleep():
        while threading.main_thread().is_alive():
            time.sleep(0.01)
        ready()
        time.sleep(600)

    threading.Thread(target=sleep).start()


atexit.register(save, "at-exit")
waits = {
    "sleep": lambda: time.sleep(600),
    "queue": lambda: queue.Queue().get(),
    "event": lambda: threading.Event().wait(),
    "end": sleep_past_the_main_threads_end,
}
if os.environ["WAIT"] != "end":
    ready()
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
