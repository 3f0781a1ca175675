"""Stops in pdb through breakpoint(), as a program run from a terminal does."""

import sys

x = 6 * 7
print("folder:", sys.path[0])
print("stdin is a terminal:", sys.stdin.isatty(), flush=True)
breakpoint()
print("after pdb, x is", x)
