"""Sends "ready" with a greeting of its package, answers the Dart side's
"echo" with "echoed", and ends."""

import os
import threading

import norvale
import norvale_local_probe

port = int(os.environ["ZEMTRA_NORVALE_PORT"])
answered = threading.Event()


def receive(payload):
    kind, _, text = payload.partition(b"\t")
    if kind == b"echo":
        norvale.send_bytes(port, b"echoed\t" + text)
        answered.set()


norvale.set_enqueue_handler_func(port, receive)
norvale.send_bytes(port, b"ready\t" + norvale_local_probe.greeting().encode())
if not answered.wait(60):
    raise SystemExit("no echo from the Dart side")
