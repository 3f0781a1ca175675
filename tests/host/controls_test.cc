// The extension registry and the lifecycle controls around a session.

#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "child_process.h"
#include "dart_side.h"
#include "scenario.h"

namespace {

using namespace norvale_test;

// Built-in modules that name which initialisation function made them.
template <int N>
PyObject* make_tagged_module() {
  // Each N has its own static def, shared by every call of that instantiation. PyModule_Create2
  // builds a fresh module named tagged from it, whatever name it was registered under, and tag
  // holds N.
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, "tagged", nullptr, -1, nullptr,
                            nullptr, nullptr, nullptr, nullptr};
  PyObject* module = PyModule_Create2(&def, 3);
  // If adding the constant fails, the half-built module is released and null is returned with the
  // Python error set, which makes the import fail.
  if (module != nullptr && PyModule_AddIntConstant(module, "tag", N) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// The name and the init function must both be non-null; each refusal returns -1 and registers
// nothing.
TEST(ExtensionRegistry, NullArgumentsAreRefused) {
  EXPECT_EQ(kestrune_register_extension(nullptr, make_tagged_module<1>), -1);
  EXPECT_EQ(kestrune_register_extension("x", nullptr), -1);
}

// The interpreter's table of built-in modules, as the embedding appended to
// it (not part of the limited API; this test links the versioned library).
struct inittab_entry {
  const char* name;
  PyObject* (*initfunc)(void);
};
// Declared with C linkage so the test reads CPython's own table. The layout must match the
// interpreter's entries, a name then an init function, and the table ends with a null name.
extern "C" inittab_entry* PyImport_Inittab;

PyObject* probe_names(PyObject*, PyObject*) {
  PyObject* names = PyList_New(0);
  // The loop walks until the entry with a null name. If making or appending a name fails, names is
  // cleared to null, which ends the loop and returns null with the error set.
  for (inittab_entry* p = PyImport_Inittab; names != nullptr && p->name != nullptr; ++p) {
    PyObject* name = PyUnicode_FromString(p->name);
    if (name == nullptr || PyList_Append(names, name) != 0) Py_CLEAR(names);
    // PyList_Append takes its own reference, so the local one is dropped in every case; Py_XDECREF
    // also covers a null name.
    Py_XDECREF(name);
  }
  return names;
}

PyObject* make_probe_module() {
  static PyMethodDef methods[] = {{"names", probe_names, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, "inittab_probe", nullptr, -1, methods,
                            nullptr, nullptr, nullptr, nullptr};
  return PyModule_Create2(&def, 3);
}

NORVALE_SCENARIO(extensions_import_newest_first) {
  SCENARIO_CHECK(kestrune_register_extension("ext_a", make_tagged_module<1>) == 0);
  SCENARIO_CHECK(kestrune_register_extension("ext_b", make_tagged_module<2>) == 0);
  SCENARIO_CHECK(kestrune_register_extension("ext_dup", make_tagged_module<3>) == 0);
  // ext_dup is registered twice and both calls succeed. The script expects two table entries under
  // that name and accepts either tag, 3 or 4.
  SCENARIO_CHECK(kestrune_register_extension("ext_dup", make_tagged_module<4>) == 0);
  // Registered last, and the script expects it right after norvale, ahead of ext_dup, ext_b and
  // ext_a: later registrations sit earlier in the table.
  SCENARIO_CHECK(kestrune_register_extension("inittab_probe", make_probe_module) == 0);
  return RunRequest()
      .source(R"(
import sys, ext_a, ext_b, ext_dup, norvale, inittab_probe
ours = ("norvale", "ext_a", "ext_b", "ext_dup", "inittab_probe")
order = [n for n in inittab_probe.names() if n in ours]
assert order == ["norvale", "inittab_probe", "ext_dup", "ext_dup", "ext_b", "ext_a"], order
assert set(ours) <= set(sys.builtin_module_names)
assert (ext_a.tag, ext_b.tag) == (1, 2) and ext_dup.tag in (3, 4)
assert hasattr(norvale, "send_bytes")
)")
      .run_sync();
}

TEST(ExtensionRegistry, NorvaleComesFirstThenTheExtensionsNewestFirst) {
  auto result = run_scenario("extensions_import_newest_first");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
}

NORVALE_SCENARIO(registration_reaches_the_next_start) {
  bind_vm();
  int64_t ready = new_port(), exit = new_port();
  // The script registers its handler on port 5 as a literal, so this number must match the one in
  // the source.
  const int64_t inbox = 5;
  SCENARIO_CHECK(RunRequest()
                     .source(R"(
import os, threading, norvale
done = threading.Event()
norvale.set_enqueue_handler_func(5, lambda b: done.set())
norvale.send_bytes(int(os.environ["READY"]), b"up")
done.wait()
try:
    import late_ext
except ImportError:
    pass
else:
    raise AssertionError("registered while running, yet importable")
)")
                     .env("READY", std::to_string(ready))
                     .exit_port(exit)
                     .run_async() == 0);
  SCENARIO_CHECK(wait_bytes(ready) == "up");
  // Registered after the program reported up but before it is released, so the running
  // interpreter's import must fail. The second, synchronous run is a new start and must import it
  // with tag 7.
  SCENARIO_CHECK(kestrune_register_extension("late_ext", make_tagged_module<7>) == 0);
  SCENARIO_CHECK(deliver(inbox, "go") == 0);
  // The first session's result is 0 only if its assertion held; waiting for it also ends the first
  // session before the second starts.
  SCENARIO_CHECK(wait_int(exit) == 0);
  return RunRequest().source("import late_ext\nassert late_ext.tag == 7\n").run_sync();
}

TEST(ExtensionRegistry, ARegistrationWhileRunningReachesOnlyTheNextStart) {
  auto result = run_scenario("registration_reaches_the_next_start");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
}

constexpr const char kBusyProgram[] = R"(
import os, norvale
norvale.send_bytes(int(os.environ["READY"]), b"up")
while True:
    sum(range(1000))
)";

NORVALE_SCENARIO(request_stop_interrupts_the_program) {
  // Before any program is running, the stop request is refused with -1.
  SCENARIO_CHECK(kestrune_request_stop() == -1);
  bind_vm();
  int64_t ready = new_port(), exit = new_port();
  SCENARIO_CHECK(RunRequest().source(kBusyProgram).env("READY", std::to_string(ready))
                     .exit_port(exit).run_async() == 0);
  SCENARIO_CHECK(wait_bytes(ready) == "up");
  SCENARIO_CHECK(kestrune_request_stop() == 0);
  // The program does not catch the interrupt, so the session's result is 1 and the traceback goes
  // to stderr, which the test checks.
  SCENARIO_CHECK(wait_int(exit) == 1);
  return 0;
}

TEST(LifecycleControls, RequestStopEndsAProgramThatDoesNotCatchTheInterrupt) {
  auto result = run_scenario("request_stop_interrupts_the_program");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.err.find("Traceback (most recent call last):\n"), std::string::npos);
  // 18 is the length of KeyboardInterrupt plus its newline, so this compares the last line of
  // stderr.
  EXPECT_EQ(result.err.substr(result.err.size() - 18), "KeyboardInterrupt\n") << result.err;
}

// A host that handles SIGINT itself, as a GUI main loop does: Python then
// installs no SIGINT handler of its own, yet the stop request still ends
// the program.
NORVALE_SCENARIO(request_stop_when_the_host_owns_sigint) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  // The host handler is installed before bind_vm and the run, so it is already in place when the
  // interpreter starts; the program's assertion checks that SIGINT still reads as SIG_DFL.
  sigaction(SIGINT, &action, nullptr);
  bind_vm();
  int64_t ready = new_port(), exit = new_port();
  SCENARIO_CHECK(RunRequest()
                     .source(std::string("import signal\nassert signal.getsignal(signal.SIGINT) == signal.SIG_DFL\n") +
                             kBusyProgram)
                     .env("READY", std::to_string(ready))
                     .exit_port(exit)
                     .run_async() == 0);
  SCENARIO_CHECK(wait_bytes(ready) == "up");
  SCENARIO_CHECK(kestrune_request_stop() == 0);
  // Even with the host's handler in place, the stop ends the program with the uncaught interrupt's
  // result of 1.
  SCENARIO_CHECK(wait_int(exit) == 1);
  return 0;
}

TEST(LifecycleControls, RequestStopEndsTheProgramAlsoWhenTheHostOwnsSigint) {
  auto result = run_scenario("request_stop_when_the_host_owns_sigint");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - 18), "KeyboardInterrupt\n") << result.err;
}

// The host's SIGINT reads as SIG_DFL to the program, and for SIG_DFL
// interrupt_main does nothing, as python3 documents; with Python's own
// handler installed it interrupts.
NORVALE_SCENARIO(interrupt_main_when_the_host_owns_sigint) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  // The same host handler as the previous scenario, installed before the interpreter starts.
  sigaction(SIGINT, &action, nullptr);
  bind_vm();
  return RunRequest()
      .source(R"(
import _thread, signal, time
_thread.interrupt_main()
time.sleep(0.1)
print("left alone")
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    _thread.interrupt_main()
    time.sleep(0.1)
except KeyboardInterrupt:
    print("interrupted")
)")
      .run_sync();
}

TEST(LifecycleControls, InterruptMainFollowsTheHandlerThatTheProgramSees) {
  auto result = run_scenario("interrupt_main_when_the_host_owns_sigint");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  // The first interrupt_main leaves the program alone because SIGINT reads as SIG_DFL. After
  // default_int_handler is installed, the second raises KeyboardInterrupt during the sleep, where
  // it is caught.
  EXPECT_EQ(result.out, "left alone\ninterrupted\n");
  // Both interrupts are handled inside the script, so nothing reaches stderr.
  EXPECT_EQ(result.err, "");
}

NORVALE_SCENARIO(request_stop_can_be_caught) {
  bind_vm();
  int64_t ready = new_port(), exit = new_port();
  SCENARIO_CHECK(RunRequest()
                     .source(R"(
import os, threading, norvale
try:
    norvale.send_bytes(int(os.environ["READY"]), b"up")
    while True:
        sum(range(1000))
except KeyboardInterrupt:
    assert threading.current_thread() is threading.main_thread()
    print("interrupted in the thread that started the interpreter")
)")
                     .env("READY", std::to_string(ready))
                     .exit_port(exit)
                     .run_async() == 0);
  SCENARIO_CHECK(wait_bytes(ready) == "up");
  SCENARIO_CHECK(kestrune_request_stop() == 0);
  // The program catches the interrupt and ends normally, so the result is 0, not the 1 of the
  // uncaught case.
  SCENARIO_CHECK(wait_int(exit) == 0);
  return 0;
}

TEST(LifecycleControls, TheInterruptArrivesAsKeyboardInterruptInTheSessionThread) {
  auto result = run_scenario("request_stop_can_be_caught");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out, "interrupted in the thread that started the interpreter\n");
}

NORVALE_SCENARIO(finalize_clears_and_is_idempotent) {
  kestrune_finalize();
  // Finalizing twice before anything has started must leave the interpreter uninitialised, as the
  // next check shows.
  kestrune_finalize();
  SCENARIO_CHECK(norvale_is_python_initialized() == 0);
  // The interpreter is started directly here rather than through a run request.
  // PyImport_AppendInittab must come before Py_Initialize for norvale to be importable.
  SCENARIO_CHECK(PyImport_AppendInittab("norvale", PyInit_norvale) == 0);
  Py_Initialize();
  SCENARIO_CHECK(norvale_is_python_initialized() == 1);
  // PyImport_AddModule and PyModule_GetDict both return borrowed references, so neither is
  // released.
  PyObject* main_module = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main_module);
  PyObject* code = Py_CompileString(
      "import norvale\n"
      "class Witness:\n"
      "    def __call__(self, b): pass\n"
      "    def __del__(self): print('handler released', flush=True)\n"
      "norvale.set_enqueue_handler_func(3, Witness())\n",
      "<test>", Py_file_input);
  SCENARIO_CHECK(code != nullptr);
  PyObject* result = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  SCENARIO_CHECK(result != nullptr);
  Py_DECREF(result);
  // Finalizing must drop the handler registered for port 3, so Witness.__del__ prints before the
  // interpreter is gone; delivering to that port then returns -2.
  kestrune_finalize();
  SCENARIO_CHECK(norvale_is_python_initialized() == 0);
  SCENARIO_CHECK(deliver(3, "x") == -2);
  kestrune_finalize();
  return 0;
}

TEST(LifecycleControls, FinalizeReleasesTheHandlersAndMayBeCalledAgain) {
  auto result = run_scenario("finalize_clears_and_is_idempotent");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out, "handler released\n");
}

NORVALE_SCENARIO(hard_exit_skips_everything) {
  std::atexit([] { std::fputs("exit handler ran\n", stderr); });
  // The atexit handler would write to stderr, and a normal exit would flush this buffered text.
  // The empty out and err in the test show that kestrune_hard_exit ends the process without
  // either.
  std::fputs("buffered, never flushed", stdout);
  kestrune_hard_exit(3);
}

TEST(LifecycleControls, HardExitEndsAtOnceWithTheStatus) {
  auto result = run_scenario("hard_exit_skips_everything");
  EXPECT_EQ(result.exit_code(), 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// What the close request's listener heard, on the session's thread.
struct HeardEnd {
  std::atomic<int> calls{0};
  // status starts at -1 and calls at 0, so an untouched record is told apart from one the listener
  // filled. Both are atomic because the listener writes them on the session's thread while the
  // scenario reads them.
  std::atomic<int> status{-1};
};

// Receives the program's status and the pointer that was passed to kestrune_request_close.
void hear_end(int32_t status, void* data) {
  auto* heard = static_cast<HeardEnd*>(data);
  heard->status.store(status);
  heard->calls.fetch_add(1);
}

struct CloseCase {
  const char* name;
  const char* answer;  // the program's part between being ready and its end
  int32_t request;     // what kestrune_request_close returns
  int64_t result;      // the session's result
  const char* out;
};

// Each answer is appended to a preamble that registers the at exit print, sets go from port 5 and
// defines up(). In the third case the request returns -1, so the scenario releases the program
// through go, and the listener must never be called.
const CloseCase kCloseCases[] = {
    // SystemExit in the main thread's sleep: finally and atexit run, status 0.
    {"EndsASleepingProgramCleanly",
     "try:\n    up()\n    time.sleep(600)\nfinally:\n    print('finally')\n", 0, 0,
     "finally\nat exit\n"},
    {"LetsTheProgramChooseItsStatus",
     "try:\n    up()\n    threading.Event().wait()\nexcept SystemExit:\n    sys.exit(4)\n", 0, 4,
     "at exit\n"},
    // The signal's default action would end the process: not told.
    {"LeavesAProgramThatSetTheSignalsDefault",
     "signal.signal(signal.SIGRTMAX - 1, signal.SIG_DFL)\nup()\ngo.wait()\n", -1, 0,
     "at exit\n"},
};

NORVALE_SCENARIO(close_request) {
  // The case comes by index in CLOSE_CASE, which the parameterised test sets for the scenario's
  // run.
  const CloseCase& c = kCloseCases[std::atoi(std::getenv("CLOSE_CASE"))];
  HeardEnd heard;
  // With no program running, the request is refused with -1 and the listener is not kept.
  SCENARIO_CHECK(kestrune_request_close(hear_end, &heard) == -1);  // no program yet
  bind_vm();
  int64_t ready = new_port(), exit = new_port();
  const int64_t inbox = 5;
  SCENARIO_CHECK(RunRequest()
                     .source(std::string(R"(
import atexit, os, signal, sys, threading, time, norvale
atexit.register(print, "at exit")
go = threading.Event()
norvale.set_enqueue_handler_func(5, lambda b: go.set())
def up():
    norvale.send_bytes(int(os.environ["READY"]), b"up")
)") + c.answer)
                     .env("READY", std::to_string(ready))
                     .exit_port(exit)
                     .run_async() == 0);
  SCENARIO_CHECK(wait_bytes(ready) == "up");
  SCENARIO_CHECK(kestrune_request_close(hear_end, &heard) == c.request);
  std::optional<int64_t> result;
  // A declined request leaves the program waiting on go, so it is released through the inbox and
  // its exit is awaited with no limit.
  if (c.request != 0) {
    SCENARIO_CHECK(deliver(inbox, "go") == 0);
    result = wait_int(exit);
  }
  // Told again until it ends, as the application does; told once.
  for (int i = 0; i < 100 && !result; ++i) {
    result = wait_int(exit, 0.1);
    if (!result) kestrune_request_close(hear_end, &heard);
  }
  // result stays empty if the program never ended within the polls, and then this check fails.
  SCENARIO_CHECK(result == c.result);
  SCENARIO_CHECK(heard.calls.load() == (c.request == 0 ? 1 : 0));
  // The listener's status must equal the session's result; for the status case that is 4, set by
  // the program's own sys.exit.
  if (c.request == 0) SCENARIO_CHECK(heard.status.load() == c.result);
  return 0;
}

class CloseRequest : public testing::TestWithParam<size_t> {};

TEST_P(CloseRequest, TellsTheProgramAndHearsItsEnd) {
  const CloseCase& c = kCloseCases[GetParam()];
  ChildOptions options;
  options.env["CLOSE_CASE"] = std::to_string(GetParam());
  auto result = run_scenario("close_request", options);
  EXPECT_EQ(result.exit_code(), 0) << c.name << "\n" << result.err;
  // Stderr must stay empty, so an uncaught exception or a failed scenario check in the program
  // shows up here.
  EXPECT_EQ(result.err, "") << c.name;
  EXPECT_EQ(result.out, c.out) << c.name;
}

// The parameters are indexes, not cases, so that the scenario can pick the same case from
// CLOSE_CASE.
INSTANTIATE_TEST_SUITE_P(LifecycleControls, CloseRequest,
                         testing::Range<size_t>(0, std::size(kCloseCases)),
                         [](const auto& param) { return std::string(kCloseCases[param.param].name); });

}  // namespace
