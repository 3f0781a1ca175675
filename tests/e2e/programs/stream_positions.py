# Standard output has a position where its descriptor has one (a file), as
# python3's FileIO gives it, and none in a pipe or a terminal.
import sys

out = sys.stdout
raw = out.buffer.raw
print("seekable", out.seekable(), out.buffer.seekable(), raw.seekable())
print("raw", raw.readable(), raw.writable(), raw.closefd, raw.mode, raw.name, raw.fileno())
if out.seekable():
    print("at", out.tell(), out.buffer.tell(), raw.tell())
    position = out.tell()
    print("cut off by truncate")
    out.seek(position)
    out.truncate()
    print("after truncate", out.tell())
    out.seek(0)
    print("at the end", out.seek(0, 2), out.buffer.seek(0, 1))
else:
    for name, attempt in (("text tell", out.tell), ("tell", out.buffer.tell),
                          ("seek", lambda: out.buffer.seek(0)), ("raw tell", raw.tell),
                          ("truncate", out.buffer.truncate)):
        try:
            attempt()
        except OSError as e:
            print(name, type(e).__name__, e)
