"""Type-checks a program against the norvale module's stubs with mypy.

    type_check.py TOOLS_DIR PROGRAM_DIR

mypy and the stubs of the program's packages (type_check_requirements.txt)
are installed into TOOLS_DIR by this CPython's pip the first time, from the
cache in PIP_CACHE_DIR when it has them.
"""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from test_tools import install_test_tools  # noqa: E402

tools, program = sys.argv[1], sys.argv[2]
install_test_tools(os.path.join(here, "type_check_requirements.txt"), tools)

environment = dict(os.environ, PYTHONPATH=tools,
                   MYPYPATH=os.path.join(here, "..", "..", "python", "stubs"))
result = subprocess.run(
    [sys.executable, "-m", "mypy", "--check-untyped-defs", "--warn-unused-ignores",
     "--no-incremental", "--cache-dir", os.devnull, "--python-version", "3.12", "."],
    cwd=program, env=environment)
sys.exit(result.returncode)
