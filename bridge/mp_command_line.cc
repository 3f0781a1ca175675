// Which command lines are those that multiprocessing starts its children
// with (spawn's workers, the fork server, the resource tracker): exactly the
// lines that CPython 3.12 to 3.14 write, whose descriptors are open in this
// process as multiprocessing passes them. Names in a folder, expanded by a
// shell (`runner *`), can spell any text, but cannot open a pipe or a
// listening socket: a line whose descriptors are missing is not one.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "norvale_internal.h"

namespace {

enum class DescriptorKind { kPipeReadEnd, kPipeWriteEnd, kListeningUnixSocket };

struct NamedDescriptor {
  int fd;
  DescriptorKind kind;
};

bool is_pipe_end(int fd, int access_mode) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) == access_mode;
}

bool is_listening_unix_socket(int fd) {
  int domain = 0, listening = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    return false;
  }
  length = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// The standard descriptors are left out: they come from whoever started
// the process, and multiprocessing's own lie above them.
bool is_open_as(const NamedDescriptor& named) {
  if (named.fd <= 2) return false;
  switch (named.kind) {
    case DescriptorKind::kPipeReadEnd: return is_pipe_end(named.fd, O_RDONLY);
    case DescriptorKind::kPipeWriteEnd: return is_pipe_end(named.fd, O_WRONLY);
    case DescriptorKind::kListeningUnixSocket: return is_listening_unix_socket(named.fd);
  }
  return false;
}

// Reads the code of one entry point as multiprocessing writes it (with %d
// and %r), noting the descriptors it names. Every step takes exactly what
// the format makes, and nothing else.
class CodeReader {
 public:
  explicit CodeReader(std::string_view code) : rest_(code) {}

  bool at_end() const { return rest_.empty(); }
  const std::vector<NamedDescriptor>& descriptors() const { return descriptors_; }

  bool text(std::string_view expected) {
    if (rest_.substr(0, expected.size()) != expected) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // %d of a descriptor: digits without a leading zero.
  bool descriptor(DescriptorKind kind) {
    size_t digits = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || (digits > 1 && rest_[0] == '0')) return false;
    int fd = 0;
    for (size_t i = 0; i < digits; ++i) fd = fd * 10 + (rest_[i] - '0');
    rest_.remove_prefix(digits);
    descriptors_.push_back({fd, kind});
    return true;
  }

  // %r of a str: quoted, with backslash escapes, on one line.
  bool string() {
    if (rest_.empty() || (rest_[0] != '\'' && rest_[0] != '"')) return false;
    const char quote = rest_[0];
    for (size_t i = 1; i < rest_.size(); ++i) {
      if (rest_[i] == '\n') return false;
      if (rest_[i] == '\\') {
        ++i;
      } else if (rest_[i] == quote) {
        rest_.remove_prefix(i + 1);
        return true;
      }
    }
    return false;
  }

  // %r of a list or a tuple of str.
  bool strings() {
    if (text("[")) return strings_until("]", false);
    if (text("(")) return strings_until(")", true);
    return false;
  }

  // %r of the keywords that the fork server's main takes, each once.
  bool forkserver_keywords() {
    if (!text("{")) return false;
    std::vector<std::string_view> seen;
    for (bool first = true; !text("}"); first = false) {
      if (!first && !text(", ")) return false;
      const std::string_view key = keyword_name();
      if (key.empty()) return false;
      for (std::string_view earlier : seen) {
        if (earlier == key) return false;
      }
      seen.push_back(key);
      if (!text(": ") || !keyword_value(key)) return false;
    }
    return true;
  }

 private:
  bool strings_until(std::string_view close, bool tuple) {
    for (bool first = true; !text(close); first = false) {
      if (!first && !text(", ")) return false;
      if (!string()) return false;
      if (tuple && rest_.substr(0, 2) == ",)") rest_.remove_prefix(1);
    }
    return true;
  }

  std::string_view keyword_name() {
    for (std::string_view key : {"sys_path", "main_path", "sys_argv", "authkey_r", "on_error"}) {
      for (const char quote : {'\'', '"'}) {
        if (rest_.size() > key.size() + 1 && rest_[0] == quote &&
            rest_.substr(1, key.size()) == key && rest_[key.size() + 1] == quote) {
          rest_.remove_prefix(key.size() + 2);
          return key;
        }
      }
    }
    return {};
  }

  bool keyword_value(std::string_view key) {
    if (key == "sys_path" || key == "sys_argv") return strings();
    if (key == "main_path" || key == "on_error") return string();
    if (key == "authkey_r") return descriptor(DescriptorKind::kPipeReadEnd);
    return false;
  }

  std::string_view rest_;
  std::vector<NamedDescriptor> descriptors_;
};

// What may follow the code on the command line.
enum class After { kNothing, kForkFlag, kAnything };

// The code of one entry point, and what follows it: false when `code` is
// none of them.
bool read_entry_point(CodeReader& reader, After* after) {
  if (reader.text("from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=")) {
    *after = After::kForkFlag;
    return reader.descriptor(DescriptorKind::kPipeWriteEnd) && reader.text(", pipe_handle=") &&
           reader.descriptor(DescriptorKind::kPipeReadEnd) && reader.text(")");
  }
  if (reader.text("from multiprocessing.resource_tracker import main;main(")) {
    *after = After::kNothing;
    return reader.descriptor(DescriptorKind::kPipeReadEnd) && reader.text(")");
  }
  // The fork server; from 3.14 on, perhaps with the program's arguments
  // after the code, which its main takes from sys.argv.
  const bool arguments_follow = reader.text("import sys; ");
  *after = arguments_follow ? After::kAnything : After::kNothing;
  return reader.text("from multiprocessing.forkserver import main; main(") &&
         reader.descriptor(DescriptorKind::kListeningUnixSocket) && reader.text(", ") &&
         reader.descriptor(DescriptorKind::kPipeReadEnd) && reader.text(", ") &&
         reader.strings() && reader.text(", ") &&
         (!arguments_follow || reader.text("sys_argv=sys.argv[1:], ")) && reader.text("**") &&
         reader.forkserver_keywords() && reader.text(")");
}

// An option that subprocess._args_from_interpreter_flags() writes: a flag
// letter, repeated by its level; -I, -E, -s, -P; -W with a warning filter;
// -X with one of the options it passes on (the value after -X comes next).
bool is_flag(std::string_view argument) {
  if (argument == "-I" || argument == "-E" || argument == "-s" || argument == "-P") return true;
  if (argument.size() < 2 || argument[0] != '-' ||
      std::string_view("dBSvbqO").find(argument[1]) == std::string_view::npos) {
    return false;
  }
  return argument.find_first_not_of(argument[1], 1) == std::string_view::npos;
}

bool is_passed_on_x_option(std::string_view option) {
  if (option == "dev") return true;
  for (std::string_view name : {"faulthandler", "tracemalloc", "importtime", "frozen_modules",
                                "showrefcount", "utf8", "gil"}) {
    if (option == name) return true;
    if (option.substr(0, name.size()) == name && option.size() > name.size() + 1 &&
        option[name.size()] == '=') {
      const std::string_view value = option.substr(name.size() + 1);
      return value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") ==
             std::string_view::npos;
    }
  }
  return false;
}

// The position of "-c" after the interpreter's options, or 0 when something
// else comes first.
int position_after_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) return 0;
    const std::string_view argument(argv[i]);
    if (argument == "-c") return i;
    if (argument == "-X") {
      if (++i >= argc || argv[i] == nullptr || !is_passed_on_x_option(argv[i])) return 0;
    } else if (!(argument.size() > 2 && argument.substr(0, 2) == "-W") && !is_flag(argument)) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

bool multiprocessing_command_line(int argc, char** argv) {
  if (argv == nullptr || argc < 3) return false;
  const int c = position_after_options(argc, argv);
  if (c == 0 || c + 1 >= argc || argv[c + 1] == nullptr) return false;
  CodeReader reader(argv[c + 1]);
  After after = After::kNothing;
  if (!read_entry_point(reader, &after) || !reader.at_end()) return false;
  const int following = argc - (c + 2);
  switch (after) {
    case After::kNothing:
      if (following != 0) return false;
      break;
    case After::kForkFlag:
      if (following != 1 || argv[c + 2] == nullptr ||
          std::strcmp(argv[c + 2], "--multiprocessing-fork") != 0) {
        return false;
      }
      break;
    case After::kAnything:
      break;
  }
  for (const NamedDescriptor& named : reader.descriptors()) {
    if (!is_open_as(named)) return false;
  }
  return true;
}
