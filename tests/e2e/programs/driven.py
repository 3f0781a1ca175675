# A program for scripted runs: it says it is ready and sends its button
# "go" straight after, answers "greet NAME" with "greeted NAME", "offer
# NAME" with a button NAME, and "click NAME" with "clicked NAME", ends with
# STATUS on "end STATUS", and otherwise waits until the window is closed.
import os
import queue
import sys

import norvale

port = int(os.environ["ZEMTRA_NORVALE_PORT"])
inbox = queue.Queue()
norvale.set_enqueue_handler_func(port, inbox.put)
norvale.send_bytes(port, b"ready\tDriven")
norvale.send_bytes(port, b"button\tgo\tGo")
while True:
    kind, _, rest = inbox.get().decode().partition("\t")
    if kind == "greet":
        norvale.send_bytes(port, f"greeted\t{rest}".encode())
    elif kind == "offer":
        norvale.send_bytes(port, f"button\t{rest}\t{rest}".encode())
    elif kind == "click":
        norvale.send_bytes(port, f"clicked\t{rest}".encode())
    elif kind == "end":
        sys.exit(int(rest))
