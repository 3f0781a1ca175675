#include "interpreter_child.h"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// The end of the string literal that starts at `text` (its quote, with an
// optional b prefix), or nullptr when it does not end on the line.
const char* end_of_string_literal(const char* text) {
  if (*text == 'b') ++text;
  const char quote = *text++;
  for (; *text != '\0' && *text != '\n'; ++text) {
    if (*text == '\\' && text[1] != '\0') {
      ++text;
    } else if (*text == quote) {
      return text + 1;
    }
  }
  return nullptr;
}

bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_identifier_part(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The one expression among the arguments: the forkserver of CPython 3.14
// takes its main's command line from the rest of its own.
constexpr char kCommandLineRest[] = "sys.argv[1:]";

// Whether `args` up to its closing parenthesis, which must end the code, are
// arguments made of literals only, as multiprocessing writes them with %d
// and %r: numbers, strings, True, False, None, lists, tuples and dicts of
// them, keyword names and **, and the rest of the command line. Nothing
// there can name or call anything else.
bool literal_arguments_close_the_code(const char* args) {
  int depth = 0;
  for (const char* c = args; *c != '\0';) {
    if (*c == '\'' || *c == '"' || (*c == 'b' && (c[1] == '\'' || c[1] == '"'))) {
      c = end_of_string_literal(c);
      if (c == nullptr) return false;
    } else if (std::strncmp(c, kCommandLineRest, std::strlen(kCommandLineRest)) == 0) {
      c += std::strlen(kCommandLineRest);
    } else if (is_identifier_start(*c)) {
      const char* start = c;
      while (is_identifier_part(*c)) ++c;
      const std::string_view word(start, static_cast<size_t>(c - start));
      const char* after = c;
      while (*after == ' ') ++after;
      const bool keyword = *after == '=' && after[1] != '=';
      if (!keyword && word != "True" && word != "False" && word != "None") return false;
    } else if (std::isdigit(static_cast<unsigned char>(*c)) || std::strchr(" ,:=*-.", *c)) {
      ++c;
    } else if (std::strchr("([{", *c)) {
      ++depth;
      ++c;
    } else if (std::strchr(")]}", *c)) {
      if (depth-- == 0) return c[1] == '\0';
      ++c;
    } else {
      return false;
    }
  }
  return false;
}

// Whether `code` is one that multiprocessing starts its children with:
// "from multiprocessing.MODULE import NAME;" (perhaps after "import sys; ")
// and then one call of NAME with literal arguments, and nothing else.
bool is_multiprocessing_code(const char* code) {
  constexpr std::string_view kImportSys = "import sys; ";
  constexpr std::string_view kFrom = "from multiprocessing.";
  std::string_view rest(code);
  if (rest.substr(0, kImportSys.size()) == kImportSys) rest.remove_prefix(kImportSys.size());
  if (rest.substr(0, kFrom.size()) != kFrom) return false;
  rest.remove_prefix(kFrom.size());
  const size_t import = rest.find(" import ");
  if (import == std::string_view::npos) return false;
  for (const char c : rest.substr(0, import)) {
    if (!is_identifier_part(c) && c != '.') return false;
  }
  rest.remove_prefix(import + std::string_view(" import ").size());
  size_t name_length = 0;
  while (name_length < rest.size() && is_identifier_part(rest[name_length])) ++name_length;
  const std::string_view name = rest.substr(0, name_length);
  if (name.empty() || !is_identifier_start(name[0])) return false;
  rest.remove_prefix(name_length);
  if (rest.empty() || rest[0] != ';') return false;
  rest.remove_prefix(1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  if (rest.substr(0, name.size()) != name) return false;
  rest.remove_prefix(name.size());
  if (rest.empty() || rest[0] != '(') return false;
  return literal_arguments_close_the_code(rest.data() + 1);
}

// Whether the command line carries the code with which multiprocessing
// starts its children on an interpreter ("-c" and that code). Under
// runner's own name nothing else makes an interpreter: not
// "--multiprocessing-fork" alone, which a document of that name opened
// next to a script would be, nor other code that merely begins as
// multiprocessing's does, which files named "-c" and "from
// multiprocessing. ..." opened together would be.
bool carries_multiprocessing_code(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "-c") == 0 && argv[i + 1] != nullptr &&
        is_multiprocessing_code(argv[i + 1])) {
      return true;
    }
  }
  return false;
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
  const bool multiprocessing_child =
      is_mp_invocation(argc, argv) != 0 && carries_multiprocessing_code(argc, argv);
  if (!multiprocessing_child && !started_as_python(argc, argv)) return false;
  *status = interpreter_main(argc, argv);
  return true;
}
