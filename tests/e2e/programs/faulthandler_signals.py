# A signal registered with faulthandler and sent by another process dumps
# the stack of the program's thread, as python3 dumps its main thread's.
import faulthandler
import os
import re
import signal
import subprocess
import tempfile
import time


def dump_on_a_signal_from_outside(**options):
    with tempfile.TemporaryFile() as dump:
        faulthandler.register(signal.SIGUSR1, file=dump, **options)
        killer = subprocess.Popen(["/bin/sh", "-c", 'read go; kill -USR1 "$0"', str(os.getpid())],
                                  stdin=subprocess.PIPE)
        # One line: the dump names it, wherever in it the signal comes.
        while killer.stdin.close() or not os.fstat(dump.fileno()).st_size: time.sleep(0.01)
        killer.wait()
        print("unregistered", faulthandler.unregister(signal.SIGUSR1))
        dump.seek(0)
        # The thread's address, and the thread's name that CPython 3.14 adds:
        # the executable's, which is runner's here.
        text = re.sub(r"0x[0-9a-f]+", "0x...", dump.read().decode())
        print(re.sub(r"(0x\.\.\.) \[[^]\n]*\]", r"\1", text), end="")


dump_on_a_signal_from_outside(all_threads=False)
dump_on_a_signal_from_outside(all_threads=True)
signal.signal(signal.SIGUSR1, lambda *a: print("the program's handler"))
dump_on_a_signal_from_outside(all_threads=False, chain=True)
print("handler kept", signal.getsignal(signal.SIGUSR1).__name__)
