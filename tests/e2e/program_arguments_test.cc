// runner's command-line arguments after its name are the program's
// sys.argv[1:], as python3 gives them: the files and URLs that the desktop
// opens with the application reach the program.

#include <gtest/gtest.h>

#include "app_run.h"

namespace {

using namespace e2e_test;

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* argv;  // what the program prints: ascii(sys.argv) after its name
};

// Test names and failure messages show the case by its name.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class ProgramArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ProgramArguments, AreTheCommandLineAfterTheApplicationsName) {
  XdgTree tree;
  const std::string program = std::string(NORVALE_E2E_PROGRAMS) + "/arguments.py";
  AppRunOptions options;
  options.env["NORVALE_APP_PROGRAM"] = program;
  options.arguments = GetParam().arguments;
  AppRun run(tree, options);
  const int status = run.finish();

  EXPECT_TRUE(exited_with(status, 0)) << status << run.describe();
  // Carried to the program, not set in its environment.
  EXPECT_EQ(run.out(), "['" + program + "'" + GetParam().argv + "] False\n") << run.describe();
}

const ArgumentsCase kArgumentsCases[] = {
    {"None", {}, ""},
    {"FilesAndUrlsAsTheDesktopPassesThem",
     {"--open", "/tmp/a file.txt", "https://example.org/?a=b&c=d", "", "=x"},
     ", '--open', '/tmp/a file.txt', 'https://example.org/?a=b&c=d', '', '=x'"},
    // Undecodable bytes stay as surrogates, as python3 keeps them.
    {"NonAsciiAndUndecodableNames", {"gr\xc3\xbc\xc3\x9f" "e.txt", "caf\xe9.txt"},
     ", 'gr\\xfc\\xdfe.txt', 'caf\\udce9.txt'"},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, ProgramArguments, testing::ValuesIn(kArgumentsCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
