"""A fork pool whose newest worker, started a moment ago, is the one reading
the task queue, holding the queue's lock; the older worker waits for that
lock. The application leads a process group of its own, and then a
termination signal comes to it alone: under python3 the workers find the
queue closed once the program is gone, and end."""

import multiprocessing
import os
import signal
import threading
import time

import norvale

import mp_work

if __name__ == "__main__":
    os.setpgid(0, 0)
    pool = multiprocessing.get_context("fork").Pool(2)
    pool.map(mp_work.square, range(4))
    time.sleep(1.5)  # the older worker: well older than a moment
    # Whichever worker reads the queue, KeyboardInterrupt lets go of the
    # lock; the pool replaces the worker it ended.
    older = [worker.pid for worker in pool._pool]
    os.kill(older[0], signal.SIGINT)
    while sorted(worker.pid for worker in pool._pool) == sorted(older):
        time.sleep(0.01)
    time.sleep(0.2)  # the new worker waits for the lock
    # The worker that reads hands the lock on when a task comes: the new one
    # reads next.
    pool.apply(mp_work.square, (3,))
    norvale.send_bytes(int(os.environ["ZEMTRA_NORVALE_PORT"]), b"replaced")
    threading.Event().wait()
