# os.kill and the signal functions are what python3's are to pickle,
# inspect and multiprocessing: built-ins found by reference.
import _signal
import _thread
import inspect
import multiprocessing
import os
import pickle
import signal
import warnings
from concurrent.futures import ProcessPoolExecutor

warnings.simplefilter("ignore", DeprecationWarning)  # fork with the host's threads
for function in (os.kill, signal.raise_signal, signal.getsignal, signal.pthread_sigmask,
                 _signal.signal, _signal.getsignal, _signal.pthread_sigmask,
                 _signal.raise_signal, _thread.interrupt_main):
    print(type(function).__name__, function.__module__, function.__qualname__,
          pickle.loads(pickle.dumps(function)) is function, inspect.signature(function),
          function.__doc__.splitlines()[0])
fork = multiprocessing.get_context("fork")
with fork.Pool(1) as pool:
    print("pool", pool.apply(os.kill, (os.getpid(), 0)))
with ProcessPoolExecutor(1, mp_context=fork) as executor:
    print("executor", executor.submit(os.kill, os.getpid(), 0).result())
