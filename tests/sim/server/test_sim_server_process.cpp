// keyvio-sim server as a process: the ready line, a scenario file, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Owns one child and the read end of its output pipe. A pid of -1 means there is no child to kill,
// so a test that reaps the child itself must set it back, or the destructor would signal a number
// the system may have given to another process.
struct Process {
    pid_t pid = -1;
    FILE* out = nullptr;
    ~Process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
};

// Starts the simulator with the arguments, its standard output on a pipe.
bool Spawn(Process& p, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    p.pid = fork();
    if (p.pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv returns only when it fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 differs from the 0 and 2 the tests expect, so a program that
        // cannot be started fails them.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go, or fgets would wait forever on a child that
    // died without printing a line.
    close(fds[1]);
    p.out = fdopen(fds[0], "r");
    return p.pid > 0 && p.out;
}

TEST(SimServerProcess, PrintsItsPortServesTheScenarioAndStopsOnSigterm) {
    char tmpl[] = "/tmp/simserver-proc-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "scenario.json") << R"({"failOverList": ["{{base}}", "https://b/lbs"]})";

    Process p;
    ASSERT_TRUE(Spawn(p, {KEYVIO_SIM_EXE, "server", "--port", "0", "--scenario",
                          (dir / "scenario.json").string()}));
    char line[128] = {0};
    // Port 0 leaves the choice of port to run time, so this line is the only source for it and the
    // request below has to wait for it.
    ASSERT_TRUE(std::fgets(line, sizeof line, p.out));
    int port = 0;
    ASSERT_EQ(std::sscanf(line, "listening on %d", &port), 1) << line;
    ASSERT_GT(port, 0);

    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/lbs/sc/failoverlist");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "http://127.0.0.1:" + std::to_string(port) + "/lbs\x1E" + "https://b/lbs");

    kill(p.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
    p.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(dir);
}

TEST(SimServerProcess, BadArgumentsAndScenarioAreRefused) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"},
                                          {"--nonsense"},
                                          {"--scenario", "/nonexistent/scenario.json"}}) {
        // The program and its subcommand go in front, so args[2] in the message below is the
        // option under test, such as --port.
        args.insert(args.begin(), {KEYVIO_SIM_EXE, "server"});
        Process p;
        ASSERT_TRUE(Spawn(p, args));
        int status = 0;
        ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
        p.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[2];
    }
}

}  // namespace
