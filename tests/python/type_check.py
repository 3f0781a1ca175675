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
tools, program = sys.argv[1], sys.argv[2]
requirements = os.path.join(here, "type_check_requirements.txt")
stamp = os.path.join(tools, "installed-from.txt")

with open(requirements, encoding="utf-8") as file:
    wanted = file.read()
installed = open(stamp, encoding="utf-8").read() if os.path.exists(stamp) else None
if installed != wanted:
    command = [sys.executable, "-I", "-m", "pip", "install", "--quiet", "--upgrade",
               "--target", tools, "--requirement", requirements]
    if os.environ.get("PIP_CACHE_DIR"):
        command += ["--cache-dir", os.environ["PIP_CACHE_DIR"]]
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PIP_TARGET", "PIP_PREFIX", "PIP_USER", "PYTHONPATH")}
    environment.update(PIP_ROOT_USER_ACTION="ignore", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run(command, check=True, env=environment)
    with open(stamp, "w", encoding="utf-8") as file:
        file.write(wanted)

environment = dict(os.environ, PYTHONPATH=tools,
                   MYPYPATH=os.path.join(here, "..", "..", "python", "stubs"))
result = subprocess.run(
    [sys.executable, "-m", "mypy", "--check-untyped-defs", "--warn-unused-ignores",
     "--no-incremental", "--cache-dir", os.devnull, "--python-version", "3.12", "."],
    cwd=program, env=environment)
sys.exit(result.returncode)
