#include "interpreter_child.h"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

using MpCheck = int32_t (*)(int32_t argc, char** argv);
using MpMain = int32_t (*)(int32_t argc, char** argv);

// python, python3 or python3.N, as the last part of a path: the names under
// which the bundle and a virtual environment made with `-m venv` run their
// interpreter, which is this executable.
bool named_as_python(const char* path) {
  if (path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(name, "python", 6) != 0) return false;
  const char* rest = name + 6;
  if (*rest == '\0') return true;
  if (*rest++ != '3') return false;
  if (*rest == '\0') return true;
  if (*rest++ != '.' || std::isdigit(static_cast<unsigned char>(*rest)) == 0) return false;
  while (std::isdigit(static_cast<unsigned char>(*rest)) != 0) ++rest;
  return *rest == '\0';
}

// The name the process was started under: the one it calls itself (argv[0])
// or the path its starter executed, which differ when the starter chose
// another argv[0] (subprocess's executable=, exec -a).
bool started_as_python(int argc, char** argv) {
  const auto executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return (argc > 0 && named_as_python(argv[0])) || named_as_python(executed);
}

}  // namespace

// libnorvale is already loaded (runner is linked against it), so dlopen
// finds that copy; the handle stays open for the life of the process. A
// library without the two entries leaves every start an ordinary one.
bool run_as_interpreter_child(int argc, char** argv, int* status) {
  void* bridge = dlopen("libnorvale.so", RTLD_NOW);
  if (bridge == nullptr) return false;
  auto is_mp_invocation = reinterpret_cast<MpCheck>(dlsym(bridge, "kestrune_is_mp_invocation"));
  auto interpreter_main = reinterpret_cast<MpMain>(dlsym(bridge, "kestrune_main"));
  if (is_mp_invocation == nullptr || interpreter_main == nullptr) return false;
  if (is_mp_invocation(argc, argv) == 0 && !started_as_python(argc, argv)) return false;
  *status = interpreter_main(argc, argv);
  return true;
}
