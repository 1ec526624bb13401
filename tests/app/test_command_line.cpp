// The command line as a user types it: an unknown option prints the usage and ends with status 2;
// the usage and the manual page list every option the program takes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;  // standard output and standard error
};

ProgramRun RunProgram(const std::string& args) {
    ProgramRun r;
    const std::string command =
        std::string("QT_QPA_PLATFORM=offscreen '") + KEYVIO_UTILITY_EXE + "' " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int rc = ::pclose(p);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

const char* const kOptions[] = {"--exit-after", "--page-wait", "--doctor", "--version", "--help"};

TEST(CommandLine, AnUnknownOrIncompleteOptionPrintsTheUsageAndEndsWithTwo) {
    // Each would otherwise start the program: it is told to close by itself at once.
    for (const char* args :
         {"--bogus --exit-after 0", "--page-wait --exit-after 0", "--page-wait soon --exit-after 0",
          "--exit-after -1", "--page-wait 5 --bogus --exit-after 0"}) {
        SCOPED_TRACE(args);
        const ProgramRun r = RunProgram(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("usage: keyvio-utility"), std::string::npos) << r.out;
    }
    EXPECT_NE(RunProgram("--bogus").out.find("unknown option --bogus"), std::string::npos);
    // Qt's own options are left to Qt.
    const ProgramRun qt = RunProgram("-platform offscreen --version");
    EXPECT_EQ(qt.status, 0) << qt.out;
}

TEST(CommandLine, HelpAndTheManualPageListEveryOption) {
    const ProgramRun help = RunProgram("--help");
    EXPECT_EQ(help.status, 0);
    std::ifstream in(KEYVIO_MAN_PAGE);
    ASSERT_TRUE(in) << KEYVIO_MAN_PAGE;
    std::stringstream man;
    man << in.rdbuf();
    // The manual writes a minus as "\-".
    std::string page = man.str();
    for (std::size_t at; (at = page.find("\\-")) != std::string::npos;) page.replace(at, 2, "-");
    const std::size_t synopsis = page.find(".SH SYNOPSIS"),
                      description = page.find(".SH DESCRIPTION");
    ASSERT_NE(synopsis, std::string::npos);
    const std::string synopsisText = page.substr(synopsis, description - synopsis);
    for (const char* option : kOptions) {
        SCOPED_TRACE(option);
        EXPECT_NE(help.out.find(option), std::string::npos) << help.out;
        EXPECT_NE(synopsisText.find(option), std::string::npos) << synopsisText;
        EXPECT_NE(page.find(option, page.find(".SH OPTIONS")), std::string::npos)
            << "described under OPTIONS";
    }
    // What --doctor prints, named by both.
    for (const char* line : {"browser polic", "clock", "settings file", "loopback port"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
}

}  // namespace
