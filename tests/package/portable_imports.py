"""Imports, in a bundle's own Python, the standard library's extension
modules, each of which needs a library that a machine may lack, uses a
little of each, and prints the shared libraries mapped then ("mapped PATH"),
for a test to check where each came from. The portable bundle's tests run
it: on another distribution (package/portable_test.sh) and in a Flutter
application's bundle (flutter_app/flutter_app_test.sh).
"""

import os, sys, shutil, tempfile
import ssl, sqlite3, ctypes, lzma, bz2, uuid, readline, curses, decimal, zoneinfo

ssl.create_default_context()
print("ssl", ssl.OPENSSL_VERSION)
assert sqlite3.connect(":memory:").execute("select 6 * 7").fetchone() == (42,)
assert ctypes.CDLL(None).getpid() == os.getpid()
assert lzma.decompress(lzma.compress(b"lzma")) == b"lzma"
assert bz2.decompress(bz2.compress(b"bz2")) == b"bz2"
assert uuid.uuid4().version == 4
assert readline.get_history_length() is not None
curses.setupterm("xterm", sys.stdout.fileno())
assert curses.tigetstr("clear")
assert decimal.Decimal("0.1") + decimal.Decimal("0.2") == decimal.Decimal("0.3")
assert zoneinfo.ZoneInfo("UTC").key == "UTC"
# Every extension module resolved its libraries inside the bundle or in
# the baseline: none from a path the build machine had.
with open("/proc/self/maps") as maps:
    libraries = sorted({line.split()[-1] for line in maps if ".so" in line.split()[-1]})
print("\n".join("mapped " + path for path in libraries))
print("python3 on this machine:", shutil.which("python3"))
print("imports ok", sys.version.split()[0])
