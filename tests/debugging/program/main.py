"""An author's program under debugpy: the test's DAP client sets breakpoints
on the lines marked `# break: NAME` and steps from there.

The folder of debugpy comes in DEBUG_TEST_DEBUGPY; the port that debugpy
listens on is written to the file DEBUG_TEST_PORT_FILE.
"""

import multiprocessing
import os
import queue
import sys

import helper


def in_child(value):
    doubled = helper.double(value)  # break: child
    doubled += 1
    return doubled


def main():
    sys.path.append(os.environ["DEBUG_TEST_DEBUGPY"])
    import debugpy

    import norvale

    _, port = debugpy.listen(("127.0.0.1", 0))
    with open(os.environ["DEBUG_TEST_PORT_FILE"] + ".part", "w") as file:
        file.write(str(port))
    os.rename(os.environ["DEBUG_TEST_PORT_FILE"] + ".part", os.environ["DEBUG_TEST_PORT_FILE"])
    debugpy.wait_for_client()

    x = 41  # break: main
    x += 1

    delivered = queue.Queue()

    def on_message(payload):
        text = payload.decode()  # break: handler
        text = text.upper()
        delivered.put(text)

    dart_port = int(os.environ["ZEMTRA_NORVALE_PORT"])
    norvale.set_enqueue_handler_func(dart_port, on_message)
    norvale.send_bytes(dart_port, b"ready\tDebugging")
    print("delivered:", delivered.get(timeout=120))

    with multiprocessing.get_context("spawn").Pool(1) as pool:
        print("from the child:", pool.apply(in_child, (x,)))


if __name__ == "__main__":
    main()
