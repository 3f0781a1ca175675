# Types of the application's built-in module `norvale`, for editors and type
# checkers: the module itself is compiled into the application and has no
# Python source. docs/python-api.md describes each function.

from collections.abc import Callable
from typing import Literal

def send_bytes(port: int, payload: bytes, /) -> Literal[True]:
    """Posts `payload` to the Dart receive port `port`.

    Raises RuntimeError for port 0, before the Dart side has bound the
    bridge, or when the Dart VM refuses the message; OverflowError for a
    port outside 64 bits; TypeError for a payload that is not bytes (a
    bytearray, a memoryview, a str).
    """

def set_enqueue_handler_func(port: int, callable: Callable[[bytes], object] | None, /) -> None:
    """Calls `callable` with each payload that the Dart side delivers to
    `port`, on the delivering thread; None unregisters the port's handler.

    Raises TypeError for something that is neither callable nor None.
    """

def add_session_restart_handler(callable: Callable[[dict[str, int]], object], /) -> None:
    """Calls `callable` with {label: port} ("protocol", "exit") when a new
    Dart VM session hands the running program fresh ports.

    Raises TypeError for something that is not callable.
    """
