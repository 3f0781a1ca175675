"""Tools that tests need from PyPI (debugpy, mypy), installed apart from
every bundle into a folder of the build tree by this CPython's own pip, from
the cache in PIP_CACHE_DIR when it has them, and again only when their
requirements file changes."""

import os
import subprocess
import sys


def install_test_tools(requirements, target, only_binary=False):
    stamp = os.path.join(target, "installed-from.txt")
    with open(requirements, encoding="utf-8") as file:
        wanted = file.read()
    if os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as file:
            if file.read() == wanted:
                return
    command = [sys.executable, "-I", "-m", "pip", "install", "--quiet", "--upgrade",
               "--target", target, "--requirement", requirements]
    if only_binary:
        command += ["--only-binary", ":all:"]
    if os.environ.get("PIP_CACHE_DIR"):
        command += ["--cache-dir", os.environ["PIP_CACHE_DIR"]]
    # Where pip puts things is ours to say, not the caller's environment's.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PIP_TARGET", "PIP_PREFIX", "PIP_USER", "PYTHONPATH")}
    environment.update(PIP_ROOT_USER_ACTION="ignore", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run(command, check=True, env=environment)
    with open(stamp, "w", encoding="utf-8") as file:
        file.write(wanted)
