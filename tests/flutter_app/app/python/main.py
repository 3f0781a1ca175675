"""Sends what Python children started through sys.executable answered (a
pool under spawn and under forkserver, and `sys.executable -c`), then
"ready" with a greeting of its package, answers the Dart side's "echo" with
"echoed", and ends."""

import multiprocessing
import os
import subprocess
import sys
import threading

import norvale
import norvale_local_probe


def square(number):
    return number * number


# Children that cannot start leave a pool replacing its workers for ever, and
# a second copy of the application would not answer: each gets a while, and
# the answer says what happened.
def pool_answer(method):
    try:
        with multiprocessing.get_context(method).Pool(2) as pool:
            return pool.map_async(square, [1, 2, 3], chunksize=1).get(timeout=20)
    except multiprocessing.TimeoutError:
        return "no answer in 20 s"
    except Exception as error:  # what the start method's failure is, reported
        return repr(error)


# A plain interpreter with the bundle's standard library and packages, as
# `python3 -c` would be.
CHILD_CODE = "import sys, norvale_local_probe; print(sys.prefix, end='')"


def interpreter_answer():
    try:
        child = subprocess.run([sys.executable, "-c", CHILD_CODE], capture_output=True,
                               text=True, timeout=20)
    except subprocess.TimeoutExpired:
        return "no answer in 20 s"
    if child.returncode != 0:
        return f"status {child.returncode}: {child.stderr.strip()[-300:]}"
    return "the bundle's" if child.stdout == sys.prefix else f"prefix {child.stdout}"


def main():
    port = int(os.environ["ZEMTRA_NORVALE_PORT"])
    answered = threading.Event()

    def receive(payload):
        kind, _, text = payload.partition(b"\t")
        if kind == b"echo":
            norvale.send_bytes(port, b"echoed\t" + text)
            answered.set()

    norvale.set_enqueue_handler_func(port, receive)
    children = [f"{method} {pool_answer(method)}" for method in ("spawn", "forkserver")]
    children.append(f"{os.path.basename(sys.executable)} -c: {interpreter_answer()}")
    norvale.send_bytes(port, ("children\t" + "; ".join(children)).encode())
    norvale.send_bytes(port, b"ready\t" + norvale_local_probe.greeting().encode())
    if not answered.wait(60):
        raise SystemExit("no echo from the Dart side")


if __name__ == "__main__":
    main()
