"""debugpy from PyPI debugs a development run of the application: the
author's own main.py, run in place by the bundle's runner under a display
of its own. Breakpoints hit in the program's main thread, in a message
handler called by a delivery from the Dart side, and in a spawned
multiprocessing child (debugpy's default subProcess=True); `next` and
`evaluate` work at each.

    debugpy_test.py WITH_DISPLAY RUNNER SITE_PACKAGES DEBUGPY_DIR

debugpy (requirements.txt) is installed into DEBUGPY_DIR by this CPython's
pip the first time, from the cache in PIP_CACHE_DIR when it has them.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from dap import GUARD_SECONDS, DapClient, Hang

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from test_tools import install_test_tools  # noqa: E402

PROGRAM_DIR = os.path.join(HERE, "program")
PROGRAM = os.path.join(PROGRAM_DIR, "main.py")


def line_of(marker):
    with open(PROGRAM, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if line.rstrip().endswith(f"# break: {marker}"):
                return number
    raise AssertionError(f"no line marked {marker}")


def wait_for_file(path, application):
    deadline = time.monotonic() + GUARD_SECONDS
    while not os.path.exists(path):
        if application.poll() is not None or time.monotonic() > deadline:
            raise Hang("the program never said which port debugpy listens on")
        time.sleep(0.05)
    return int(open(path, encoding="utf-8").read())


def check(actual, expected, what):
    if actual != expected:
        raise AssertionError(f"{what}: {actual!r}, expected {expected!r}")


def debug_main_thread(client, runner_site_packages):
    thread, frame = client.stopped("breakpoint")
    check((frame["source"]["path"], frame["line"]), (PROGRAM, line_of("main")), "main stop")
    in_main = "__import__('threading').current_thread() is __import__('threading').main_thread()"
    check(client.evaluate(frame, in_main), "True", "stopped in the main thread")
    # The author's files run in place, as python3 main.py runs them.
    check(client.evaluate(frame, "__import__('__main__').__file__"), repr(PROGRAM), "__file__")
    check(client.evaluate(frame, "__import__('sys').path[0]"), repr(PROGRAM_DIR), "sys.path[0]")
    # By its real path: a distribution's CPython may name it through a link.
    site_packages = os.path.realpath(runner_site_packages)
    on_path = (f"{site_packages!r} in "
               "[__import__('os').path.realpath(p) for p in __import__('sys').path]")
    if client.evaluate(frame, on_path) != "True":
        raise AssertionError(f"the bundle's packages ({site_packages}) are not on sys.path: "
                             + client.evaluate(frame, "__import__('sys').path"))
    check(client.evaluate(frame, "__import__('os').path.basename(__import__('sys').executable)"),
          "'python3'", "sys.executable's name")
    client.request("next", threadId=thread)
    _, frame = client.stopped("step")
    check(frame["line"], line_of("main") + 1, "line after next")
    check(client.evaluate(frame, "x"), "41", "x")
    pid = int(client.evaluate(frame, "__import__('os').getpid()"))
    client.request("continue", threadId=thread)
    return pid


def debug_handler(client):
    thread, frame = client.stopped("breakpoint")
    check((frame["source"]["path"], frame["line"]), (PROGRAM, line_of("handler")), "handler stop")
    check(client.evaluate(frame, "payload"), repr(b"echo\thello"), "the delivered bytes")
    in_main = "__import__('threading').current_thread() is __import__('threading').main_thread()"
    check(client.evaluate(frame, in_main), "False", "the handler runs on the delivering thread")
    client.request("next", threadId=thread)
    _, frame = client.stopped("step")
    check(client.evaluate(frame, "text"), repr("echo\thello"), "text after next")
    client.request("continue", threadId=thread)


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as file:
        return file.read().replace(b"\0", b" ").decode(errors="replace")


def debug_child(parent, adapter_port, program_pid):
    # Every child of the program is announced and waits until a client has
    # attached to it: the pool's worker, which runs in_child, and the spawn
    # context's resource tracker, in either order.
    children = []

    def attach_next_child():
        configuration = parent.event("debugpyAttach")["body"]
        pid = configuration["subProcessId"]
        child = DapClient(adapter_port, f"child {pid} ({command_line(pid)[:200]})")
        children.append(child)
        child.attach(configuration, {PROGRAM: [line_of("child")]})
        return pid, child

    try:
        pid, worker = attach_next_child()
        while "spawn_main" not in command_line(pid):
            pid, worker = attach_next_child()
        if pid == program_pid:
            raise AssertionError("the worker is the application's process")
        thread, frame = worker.stopped("breakpoint")
        check((frame["source"]["path"], frame["line"]), (PROGRAM, line_of("child")), "child stop")
        check(int(worker.evaluate(frame, "__import__('os').getpid()")), pid, "the child's pid")
        check(worker.evaluate(frame, "__import__('os').path.basename(__import__('sys').executable)"),
              "'python3'", "the child's sys.executable")
        worker.request("next", threadId=thread)
        _, frame = worker.stopped("step")
        check(worker.evaluate(frame, "doubled"), "84", "doubled after next")
        worker.request("continue", threadId=thread)
        while len(children) < 2:
            attach_next_child()
    finally:
        for child in children:
            child.close()


def nothing_left_in(group):
    """Whether every process of `group` ends within the guard."""
    deadline = time.monotonic() + GUARD_SECONDS
    while time.monotonic() < deadline:
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.1)
    return False


def main():
    with_display, runner, site_packages, debugpy_dir = sys.argv[1:5]
    install_test_tools(os.path.join(HERE, "requirements.txt"), debugpy_dir, only_binary=True)
    work = tempfile.mkdtemp(prefix="norvale-debugpy-")
    port_file = os.path.join(work, "port")
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("PYTHON", "NORVALE_", "DEBUGPY", "PYDEVD"))}
    environment.update(NORVALE_APP_PROGRAM=PROGRAM, NORVALE_APP_SCRIPT="await ready;send echo\thello",
                       DEBUG_TEST_DEBUGPY=debugpy_dir, DEBUG_TEST_PORT_FILE=port_file,
                       PYTHONDONTWRITEBYTECODE="1")  # the source tree stays clean
    # The output goes to a file: debugpy's adapter, a process of its own,
    # would keep a pipe open.
    output_path = os.path.join(work, "output")
    with open(output_path, "wb") as output:
        application = subprocess.Popen([with_display, "--xdg-tree", "--", runner],
                                       env=environment, stdout=output, stderr=subprocess.STDOUT,
                                       start_new_session=True, cwd=work)
    parent = None
    try:
        adapter_port = wait_for_file(port_file, application)
        parent = DapClient(adapter_port, "program connection")
        parent.attach({"justMyCode": True},
                      {PROGRAM: [line_of("main"), line_of("handler"), line_of("child")]})
        program_pid = debug_main_thread(parent, site_packages)
        debug_handler(parent)
        debug_child(parent, adapter_port, program_pid)
        check(application.wait(timeout=GUARD_SECONDS), 0, "the application's status")
        if not nothing_left_in(application.pid):
            raise Hang("processes of the application's are left behind")
        output = open(output_path, encoding="utf-8", errors="replace").read()
        for said in ("delivered: ECHO\tHELLO", "from the child: 85"):
            if said not in output:
                raise AssertionError(f"no {said!r} in the program's output")
    except BaseException:
        try:
            os.killpg(application.pid, signal.SIGKILL)  # with what it started
        except ProcessLookupError:
            pass
        application.wait()
        print(open(output_path, encoding="utf-8", errors="replace").read(), file=sys.stderr)
        raise
    finally:
        if parent is not None:
            parent.close()
        shutil.rmtree(work, ignore_errors=True)
    print("debugpy: main thread, handler and spawned child stopped, stepped and evaluated")


if __name__ == "__main__":
    main()
