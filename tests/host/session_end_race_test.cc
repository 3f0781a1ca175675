// Deliveries that race the end of a session: Dart threads deliver in a tight
// loop while programs end and the interpreter is finalised, hundreds of
// times. Every delivery must return a defined result without touching a
// finalising interpreter, and every handler call must be accounted for.

#include <Python.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "dart_vm_standin.h"
#include "norvale_internal.h"
#include "scenario.h"

namespace {

using namespace norvale_test;

constexpr int64_t kPort = 31;
std::atomic<long> g_handler_calls{0};

PyObject* count_call(PyObject*, PyObject*) {
  g_handler_calls.fetch_add(1);
  Py_RETURN_NONE;
}

PyObject* make_counter_module() {
  static PyMethodDef methods[] = {{"hit", count_call, METH_O, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, "race_counter", nullptr, -1, methods,
                            nullptr, nullptr, nullptr, nullptr};
  return PyModule_Create2(&def, 3);
}

// Messages in flight at both ends: sends right after the start and as the
// program's last act, deliveries throughout.
constexpr const char kHandlerProgram[] =
    "import norvale, race_counter, time, os\n"
    "out = int(os.environ['OUT_PORT'])\n"
    "for i in range(5): norvale.send_bytes(out, b'start %d' % i)\n"
    "norvale.set_enqueue_handler_func(31, race_counter.hit)\n"
    "time.sleep(0.002)\n"
    "for i in range(5): norvale.send_bytes(out, b'end %d' % i)\n";

// Dart threads that deliver until told to stop, tallying the results.
class Deliverers {
 public:
  explicit Deliverers(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        const uint8_t byte = 1;
        while (!stop_.load()) {
          int r = Norvale_EnqueueMessage(kPort, &byte, 1);
          tally_[r == 0 ? 0 : r == -1 ? 1 : r == -2 ? 2 : 3].fetch_add(1);
          // Between sessions, let the next one start.
          if (r == -2) std::this_thread::yield();
        }
      });
    }
  }
  // Stops the threads; false when any delivery returned an undefined result.
  bool finish() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
    std::fprintf(stderr, "handled %ld, no handler %ld, not running %ld\n", tally_[0].load(),
                 tally_[1].load(), tally_[2].load());
    return tally_[3].load() == 0;
  }
  long handled() const { return tally_[0].load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> tally_[4] = {};
};

ChildOptions long_run() {
  ChildOptions options;
  options.timeout_seconds = 240;
  return options;
}

NORVALE_SCENARIO(deliveries_across_program_ends) {
  SCENARIO_CHECK(kestrune_register_extension("race_counter", make_counter_module) == 0);
  SCENARIO_CHECK(Norvale_InitDartApiDL(standin_dart_vm_api_dl_data()) == 0);
  int64_t out = Dart_NewNativePort("out", nullptr, false);
  std::string out_text = std::to_string(out);
  const char* names[] = {"OUT_PORT", nullptr};
  const char* values[] = {out_text.c_str(), nullptr};
  kestrune_run_config config{};
  config.mode = 1;
  config.script_source = kHandlerProgram;
  config.env_names = names;
  config.env_values = values;
  config.synchronous = 1;
  Deliverers deliverers(2);
  for (int session = 0; session < 200; ++session) {
    SCENARIO_CHECK(kestrune_run(&config) == 0);
    for (const char* end : {"start", "end"}) {
      for (int i = 0; i < 5; ++i) {
        standin_dart_message message{};
        SCENARIO_CHECK(standin_dart_vm_wait_message(out, 0, &message));
        std::string text(reinterpret_cast<char*>(message.bytes), static_cast<size_t>(message.length));
        SCENARIO_CHECK(text == std::string(end) + " " + std::to_string(i));
        standin_dart_message_clear(&message);
      }
    }
  }
  SCENARIO_CHECK(standin_dart_vm_pending(out) == 0);
  SCENARIO_CHECK(deliverers.finish());
  SCENARIO_CHECK(deliverers.handled() > 0);
  SCENARIO_CHECK(deliverers.handled() == g_handler_calls.load());
  return 0;
}

TEST(SessionEndRace, DeliveriesAcrossHundredsOfProgramEndsAreDefinedAndCounted) {
  auto result = run_scenario("deliveries_across_program_ends", long_run());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
}

// Dart threads that deliver to a quick handler without pause while programs
// end: the deliveries turned away at an end do not count as inside, so no
// end waits for them.
NORVALE_SCENARIO(delivery_traffic_at_program_ends) {
  SCENARIO_CHECK(kestrune_register_extension("race_counter", make_counter_module) == 0);
  kestrune_run_config config{};
  config.mode = 1;
  config.script_source =
      "import norvale, race_counter\n"
      "norvale.set_enqueue_handler_func(31, race_counter.hit)\n";
  config.synchronous = 1;
  std::atomic<bool> stop{false};
  std::atomic<long> handled{0};
  std::vector<std::thread> deliverers;
  for (int i = 0; i < 8; ++i) {
    deliverers.emplace_back([&] {
      const uint8_t byte = 1;
      while (!stop.load()) {
        if (Norvale_EnqueueMessage(kPort, &byte, 1) == 0) handled.fetch_add(1);
      }
    });
  }
  for (int session = 0; session < 10; ++session) SCENARIO_CHECK(kestrune_run(&config) == 0);
  stop.store(true);
  for (auto& thread : deliverers) thread.join();
  SCENARIO_CHECK(handled.load() > 0);
  return 0;
}

TEST(SessionEndRace, DeliveriesTurnedAwayAtTheEndAreNotWaitedFor) {
  auto result = run_scenario("delivery_traffic_at_program_ends", long_run());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.err.find("still running"), std::string::npos) << result.err;
}

NORVALE_SCENARIO(deliveries_across_finalize_calls) {
  Deliverers deliverers(2);
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCENARIO_CHECK(PyImport_AppendInittab("norvale", PyInit_norvale) == 0);
    SCENARIO_CHECK(PyImport_AppendInittab("race_counter", make_counter_module) == 0);
    Py_Initialize();
    python_gate_open();  // as a fresh start through kestrune_run does
    PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* code = Py_CompileString(
        "import norvale, race_counter\n"
        "norvale.set_enqueue_handler_func(31, race_counter.hit)\n",
        "<race>", Py_file_input);
    SCENARIO_CHECK(code != nullptr);
    PyObject* result = PyEval_EvalCode(code, main_dict, main_dict);
    SCENARIO_CHECK(result != nullptr);
    Py_DECREF(result);
    Py_DECREF(code);
    // Hand the lock to the deliverers for a moment; they may also still be
    // waiting for it when finalisation begins.
    PyThreadState* self = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    PyEval_RestoreThread(self);
    kestrune_finalize();
    SCENARIO_CHECK(norvale_is_python_initialized() == 0);
  }
  SCENARIO_CHECK(deliverers.finish());
  SCENARIO_CHECK(deliverers.handled() > 0);
  SCENARIO_CHECK(deliverers.handled() == g_handler_calls.load());
  return 0;
}

TEST(SessionEndRace, DeliveriesAcrossHundredsOfFinalizeCallsAreDefinedAndCounted) {
  auto result = run_scenario("deliveries_across_finalize_calls", long_run());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
}

NORVALE_SCENARIO(stop_requests_across_program_ends) {
  std::atomic<bool> stop{false};
  std::atomic<long> undefined{0};
  std::thread stopper([&] {
    while (!stop.load()) {
      int r = kestrune_request_stop();
      if (r != 0 && r != -1 && r != -2) undefined.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::thread signaller([&] {
    const char* labels[] = {"protocol"};
    const int64_t ports[] = {5};
    while (!stop.load()) norvale_signal_dart_session(1, labels, ports);
  });
  kestrune_run_config config{};
  config.mode = 1;
  config.script_source = "import norvale\nnorvale.add_session_restart_handler(lambda ports: None)\n";
  config.synchronous = 1;
  for (int session = 0; session < 200; ++session) {
    int32_t r = kestrune_run(&config);
    SCENARIO_CHECK(r == 0 || r == 1);  // an interrupt may end the program first
  }
  stop.store(true);
  stopper.join();
  signaller.join();
  SCENARIO_CHECK(undefined.load() == 0);
  return 0;
}

TEST(SessionEndRace, StopRequestsAndRestartSignalsAcrossProgramEnds) {
  auto result = run_scenario("stop_requests_across_program_ends", long_run());
  EXPECT_EQ(result.exit_code(), 0) << result.err.substr(0, 2000);
}

std::optional<standin_dart_message> next_message(int64_t port, int timeout_ms) {
  standin_dart_message message{};
  if (!standin_dart_vm_wait_message(port, timeout_ms, &message)) return std::nullopt;
  return message;
}

std::optional<int64_t> next_int(int64_t port) {
  auto message = next_message(port, 20000);
  if (!message) return std::nullopt;
  std::optional<int64_t> value;
  if (message->type == Dart_CObject_kInt64) value = message->as_int64;
  standin_dart_message_clear(&*message);
  return value;
}

std::string next_bytes(int64_t port) {
  auto message = next_message(port, 20000);
  if (!message) return "<nothing>";
  std::string bytes(reinterpret_cast<const char*>(message->bytes),
                    static_cast<size_t>(message->length));
  standin_dart_message_clear(&*message);
  return bytes;
}

// A handler that is still blocked when its program ends, and wakes only
// after the Dart side has asked for a new program (as after a restart of
// the Dart VM).
constexpr const char kBlockedHandlerProgram[] =
    "import norvale, os, threading\n"
    "out = int(os.environ['OUT_PORT'])\n"
    "wake = int(os.environ['WAKE_FD'])\n"
    "entered = threading.Event()\n"
    "def handler(payload):\n"
    "    entered.set()\n"
    "    os.read(wake, 1)\n"
    "    norvale.send_bytes(out, b'woke')\n"
    "norvale.set_enqueue_handler_func(31, handler)\n"
    "norvale.send_bytes(out, b'ready')\n"
    "entered.wait()\n"
    // The program's end runs all the same, as under python3.
    "import atexit, time\n"
    "atexit.register(norvale.send_bytes, out, b'exit function')\n"
    "def last_words():\n"
    "    time.sleep(0.1)\n"
    "    norvale.send_bytes(out, b'thread')\n"
    "threading.Thread(target=last_words).start()\n";

constexpr const char kNoNewProgramMessage[] =
    "[kestrune_run] no new program can start in this process";
constexpr int kNotReturned = 100;
std::atomic<int> g_blocked_delivery{kNotReturned};

// A program run with an output port (OUT_PORT) and the read end of a pipe
// (WAKE_FD) that the scenario writes to when the program's thread should go on.
struct WakeableProgram {
  int wake[2] = {-1, -1};
  int64_t out = Dart_NewNativePort("out", nullptr, false);
  std::string out_text = std::to_string(out);
  std::string wake_text;
  const char* names[3] = {"OUT_PORT", "WAKE_FD", nullptr};
  const char* values[3] = {};
  kestrune_run_config config{};

  // Valid only where it was made: the configuration points into it.
  WakeableProgram(const char* source, int64_t exit_port) {
    if (pipe(wake) != 0) std::abort();
    wake_text = std::to_string(wake[0]);
    values[0] = out_text.c_str();
    values[1] = wake_text.c_str();
    config.mode = 1;
    config.script_source = source;
    config.env_names = names;
    config.env_values = values;
    config.exit_port = exit_port;
  }
  WakeableProgram(const WakeableProgram&) = delete;
  WakeableProgram& operator=(const WakeableProgram&) = delete;

  bool wake_thread() const { return write(wake[1], "x", 1) == 1; }
};

NORVALE_SCENARIO(handler_abandoned_across_a_new_request) {
  SCENARIO_CHECK(Norvale_InitDartApiDL(standin_dart_vm_api_dl_data()) == 0);
  const int64_t first_exit = Dart_NewNativePort("first exit", nullptr, false);
  const int64_t second_exit = Dart_NewNativePort("second exit", nullptr, false);
  WakeableProgram program(kBlockedHandlerProgram, first_exit);
  const int64_t out = program.out;
  kestrune_run_config& config = program.config;
  SCENARIO_CHECK(kestrune_run(&config) == 0);
  SCENARIO_CHECK(next_bytes(out) == "ready");
  std::thread([] {
    const uint8_t byte = 1;
    g_blocked_delivery.store(Norvale_EnqueueMessage(kPort, &byte, 1));
  }).detach();
  // The program ends, without the handler.
  SCENARIO_CHECK(next_bytes(out) == "thread");
  SCENARIO_CHECK(next_bytes(out) == "exit function");
  SCENARIO_CHECK(next_int(first_exit) == 0);
  // A new program is not started under the abandoned handler.
  config.script_source = "import norvale, os\nnorvale.send_bytes(int(os.environ['OUT_PORT']), b'new')\n";
  config.exit_port = second_exit;
  SCENARIO_CHECK(kestrune_run(&config) == 0);
  SCENARIO_CHECK(next_int(second_exit) == 1);
  config.synchronous = 1;
  SCENARIO_CHECK(kestrune_run(&config) == 1);
  // Woken now, the handler runs no Python any more: nothing comes from it,
  // and its delivery does not return.
  SCENARIO_CHECK(program.wake_thread());
  SCENARIO_CHECK(!next_message(out, 1500));
  SCENARIO_CHECK(g_blocked_delivery.load() == kNotReturned);
  // The controls answer without Python, and the process ends normally.
  SCENARIO_CHECK(norvale_is_python_initialized() == 0);
  const uint8_t byte = 1;
  SCENARIO_CHECK(Norvale_EnqueueMessage(kPort, &byte, 1) == -2);
  const char* labels[] = {"protocol"};
  const int64_t ports[] = {5};
  norvale_signal_dart_session(1, labels, ports);
  SCENARIO_CHECK(norvale_install_stdio_redirect() == -1);
  SCENARIO_CHECK(kestrune_request_stop() != 0);
  kestrune_finalize();
  SCENARIO_CHECK(standin_dart_vm_pending(out) == 0);
  return 0;
}

TEST(SessionEndRace, AHandlerThatOutlivesItsProgramNeverRunsPythonAgain) {
  auto result = run_scenario("handler_abandoned_across_a_new_request", long_run());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.err.find("[kestrune_run] 1 message handler call still running"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(kNoNewProgramMessage), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Traceback"), std::string::npos) << result.err;
}

// A daemon thread still blocked when its program ends, woken after the
// Dart side asked for a new program: python3 would stop it at its exit.
constexpr const char kDaemonThreadProgram[] =
    "import norvale, os, threading\n"
    "out = int(os.environ['OUT_PORT'])\n"
    "wake = int(os.environ['WAKE_FD'])\n"
    "def wait_and_report():\n"
    "    os.read(wake, 1)\n"
    "    norvale.send_bytes(out, b'daemon woke')\n"
    "threading.Thread(target=wait_and_report, daemon=True).start()\n"
    "norvale.send_bytes(out, b'ready')\n";

NORVALE_SCENARIO(daemon_thread_across_a_new_request) {
  SCENARIO_CHECK(Norvale_InitDartApiDL(standin_dart_vm_api_dl_data()) == 0);
  WakeableProgram program(kDaemonThreadProgram, Dart_NewNativePort("exit", nullptr, false));
  const int64_t out = program.out;
  kestrune_run_config& config = program.config;
  config.synchronous = 1;
  SCENARIO_CHECK(kestrune_run(&config) == 0);
  SCENARIO_CHECK(next_bytes(out) == "ready");
  // No new interpreter under the daemon thread.
  config.script_source = "import norvale, os\nnorvale.send_bytes(int(os.environ['OUT_PORT']), b'new')\n";
  SCENARIO_CHECK(kestrune_run(&config) == 1);
  SCENARIO_CHECK(program.wake_thread());
  SCENARIO_CHECK(!next_message(out, 1500));
  SCENARIO_CHECK(norvale_is_python_initialized() == 0);
  return 0;
}

// Threads that end with their program leave nothing behind: the next
// program starts in a fresh interpreter.
NORVALE_SCENARIO(joined_threads_then_a_new_program) {
  SCENARIO_CHECK(Norvale_InitDartApiDL(standin_dart_vm_api_dl_data()) == 0);
  const int64_t out = Dart_NewNativePort("out", nullptr, false);
  const std::string out_text = std::to_string(out);
  const char* names[] = {"OUT_PORT", nullptr};
  const char* values[] = {out_text.c_str(), nullptr};
  kestrune_run_config config{};
  config.mode = 1;
  config.script_source =
      "import threading, time\n"
      "threading.Thread(target=time.sleep, args=(0.2,)).start()\n"
      "threading.Thread(target=time.sleep, args=(0.01,), daemon=True).start()\n"
      "time.sleep(0.1)\n";
  config.env_names = names;
  config.env_values = values;
  config.synchronous = 1;
  SCENARIO_CHECK(kestrune_run(&config) == 0);
  config.script_source = "import norvale, os\nnorvale.send_bytes(int(os.environ['OUT_PORT']), b'new')\n";
  SCENARIO_CHECK(kestrune_run(&config) == 0);
  SCENARIO_CHECK(next_bytes(out) == "new");
  return 0;
}

TEST(SessionEndRace, ADaemonThreadThatOutlivesItsProgramNeverRunsPythonAgain) {
  auto result = run_scenario("daemon_thread_across_a_new_request", long_run());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.err.find(kNoNewProgramMessage), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Traceback"), std::string::npos) << result.err;
}

TEST(SessionEndRace, AProgramWhoseThreadsEndedIsFollowedByAFreshOne) {
  auto result = run_scenario("joined_threads_then_a_new_program", long_run());
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.err, "");
}

}  // namespace
