"""Prints its command line, each argument as ascii() shows it, and whether
an argument came through the environment."""

import os
import sys

print(ascii(sys.argv), "ZEMTRA_NORVALE_ARGUMENT" in os.environ)
