"""Builds the bundle and the Debian package twice from the same source and
compares the results with diffoscope: the installed (portable) bundle,
`cmake --install` to the same prefix, and the .deb must be the same bytes.

    reproducible_test.py SOURCE_DIR CMAKE PYTHON_PREFIX PIP_CACHE

The two builds differ as two machines' builds of one commit do: each has
its own copy of the source and its own build tree, in folders of different
names and lengths, made minutes apart; and they differ in umask, locale,
time zone, home and, when this runs as root, user (a throwaway uid). Only
what the bundle and the package need is built (no tests, no benchmarks),
and installed by this process (installed files are their installer's),
with the demo's program and its packages from PyPI; pip's downloads come
from PIP_CACHE. On a difference, diffoscope's report says what differs.
Exits 77 (skipped) without diffoscope.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

PREFIX = "/opt/norvale-reproducible"
# A uid that names nobody on this machine, for the second build.
THROWAWAY_UID = 47111


def run(command, env, log, user=None):
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
    with open(log, "a", encoding="utf-8") as out:
        out.write("+ " + " ".join(command) + "\n")
        out.flush()
        done = subprocess.run(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            print(f.read()[-20000:])
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}")


def source_files(source):
    """The files of the source as a checkout has them: git's own and the
    new ones it does not ignore; everything but build/ outside a checkout."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n]
        return [n for n in names if os.path.lexists(os.path.join(source, n))]
    names = []
    for root, dirs, files in os.walk(source):
        if root == source:
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
        names += [os.path.relpath(os.path.join(root, f), source) for f in files]
    return names


def copy_source(source, target):
    """Copies the source without its times: a fresh checkout's are now."""
    for name in source_files(source):
        origin, copy = os.path.join(source, name), os.path.join(target, name)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.islink(origin):
            os.symlink(os.readlink(origin), copy)
        else:
            shutil.copyfile(origin, copy)
            shutil.copymode(origin, copy)


def base_environment():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CMAKE_", "CCACHE_", "PYTHON", "LC_", "MAKE", "DESTDIR",
                                "SOURCE_DATE_EPOCH", "TZ", "LANG"))}
    # Each build compiles for itself: no cache answers for it.
    env["CCACHE_DISABLE"] = "1"
    return env


def build(name, root, source, cmake, python_prefix, pip_cache, variation, user):
    """Copies the source into root, builds the bundle and the package there,
    and installs the bundle; returns (installed tree, .deb)."""
    os.makedirs(root)
    copy_source(source, os.path.join(root, "src"))
    env = base_environment()
    env.update(variation)
    env["HOME"] = os.path.join(root, "home")
    os.makedirs(env["HOME"])
    if user is not None:
        subprocess.run(["chown", "-R", f"{user}:{user}", root], check=True)
    tree = os.path.join(root, "src", "build", "bundle-and-package")
    log = os.path.join(root, "build.log")
    shell = f"umask {variation['UMASK']} && exec \"$@\""
    for command in (
            [cmake, "-S", os.path.join(root, "src"), "-B", tree,
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DNORVALE_BUILD_TESTS=OFF",
             "-DNORVALE_BUILD_BENCH=OFF", f"-DNORVALE_PYTHON_PREFIX={python_prefix}",
             f"-DNORVALE_PIP_CACHE_DIR={pip_cache}"],
            [cmake, "--build", tree, "--target", "norvale_package", "-j2"]):
        run(["sh", "-c", shell, "sh"] + command, env, log, user)
    installed = os.path.join(root, "installed")
    env["DESTDIR"] = installed
    # Installed files belong to whoever installs them: this process, both
    # times, whoever built.
    run(["sh", "-c", shell, "sh", cmake, "--install", tree, "--prefix", PREFIX], env, log)
    debs = [f for f in os.listdir(os.path.join(tree, "package")) if f.endswith(".deb")]
    if len(debs) != 1:
        sys.exit(f"{name}: expected one .deb in {tree}/package, found {debs}")
    print(f"{name} build: {root} (umask {variation['UMASK']}, {variation['LC_ALL']}, "
          f"TZ {variation['TZ']}, uid {os.getuid() if user is None else user})", flush=True)
    return installed + PREFIX, os.path.join(tree, "package", debs[0])


def throwaway_user(python_prefix):
    """A uid for the second build, or None (with why) when there is none."""
    if os.getuid() != 0:
        return None, "not root: both builds run as uid %d" % os.getuid()
    if shutil.which("setpriv") is None:
        return None, "no setpriv: both builds run as root"
    try:
        pwd.getpwuid(THROWAWAY_UID)
        return None, f"uid {THROWAWAY_UID} is someone's: both builds run as root"
    except KeyError:
        pass
    # pyenv's CPython in root's home is root's alone.
    reachable = subprocess.run(
        ["setpriv", f"--reuid={THROWAWAY_UID}", f"--regid={THROWAWAY_UID}", "--clear-groups",
         "test", "-r", os.path.join(python_prefix, "include")], check=False)
    if reachable.returncode != 0:
        return None, f"another user cannot use the CPython in {python_prefix}: both builds run as root"
    return THROWAWAY_UID, ""


def compare(first, second, what, work):
    report = os.path.join(work, what.replace(" ", "-") + ".diffoscope.txt")
    done = subprocess.run(["diffoscope", "--no-progress", "--text", report,
                           "--max-report-size", "2000000", first, second],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode == 0:
        print(f"{what}: identical")
        return True
    print(f"{what}: the two builds differ (diffoscope {done.returncode}):")
    if os.path.exists(report):
        with open(report, encoding="utf-8", errors="replace") as f:
            print(f.read())
    print(done.stderr)
    return False


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    source, cmake, python_prefix, pip_cache = argv[1:]
    if shutil.which("diffoscope") is None:
        print("skipped: diffoscope is not installed (apt-get install diffoscope-minimal)")
        return 77
    started = time.monotonic()
    user, why = throwaway_user(python_prefix)
    if why:
        print(f"note: {why}")
    work = tempfile.mkdtemp(prefix="norvale-reproducible-")
    os.chmod(work, 0o755)
    try:
        first = build("first", os.path.join(work, "a"), source, cmake, python_prefix,
                      pip_cache, {"UMASK": "022", "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8",
                                  "TZ": "UTC"}, None)
        second_cache = pip_cache
        if user is not None:
            # pip keeps no cache that another user owns; the second build's
            # own starts from a copy of the first's.
            second_cache = os.path.join(work, "second-build-elsewhere", "pip-cache")
        second_root = os.path.join(work, "second-build-elsewhere", "tree")
        if user is not None:
            if os.path.isdir(pip_cache):
                shutil.copytree(pip_cache, second_cache, symlinks=True)
            else:
                os.makedirs(second_cache)
            subprocess.run(["chown", "-R", f"{user}:{user}", second_cache], check=True)
        second = build("second", second_root, source, cmake, python_prefix, second_cache,
                       {"UMASK": "002", "LC_ALL": "POSIX", "LANG": "POSIX",
                        "TZ": "Pacific/Kiritimati"}, user)
        same = compare(first[0], second[0], "installed bundle", work)
        same = compare(first[1], second[1], "Debian package", work) and same
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"took {time.monotonic() - started:.0f} s")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
