// Starts a program again and again and measures, per run, the time from the start until a
// given text appears on its standard error, and the peak resident memory up to then (the run
// is ended by SIGTERM to its own process id as soon as the text appeared).
//
//   startup_bench RUNS TEXT PROGRAM [ARGS...]
//
// Prints one line per run and then "median_ms=... median_rss_kb=...".
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Run {
    double ms = -1;
    long rssKb = -1;
};

Run RunOnce(char** argv, const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) std::exit(2);
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv);
        _exit(127);
    }
    close(fds[1]);
    Run run;
    std::string seen;
    char buf[4096];
    while (true) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;  // 20 s without output: a failed run
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(text) != std::string::npos) {
            run.ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            break;
        }
    }
    // Ended at once, so the memory figure is the peak up to the moment the text appeared.
    kill(pid, SIGKILL);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid) run.rssKb = usage.ru_maxrss;
    if (run.ms < 0)
        std::fprintf(stderr, "startup_bench: no \"%s\" in: %s\n", text.c_str(), seen.c_str());
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: startup_bench RUNS TEXT PROGRAM [ARGS...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string text = argv[2];
    std::vector<double> ms;
    std::vector<long> rss;
    for (int i = 0; i < runs; ++i) {
        const Run r = RunOnce(argv + 3, text);
        if (r.ms < 0) return 1;
        std::printf("run %d: %.1f ms, peak RSS %ld kB\n", i + 1, r.ms, r.rssKb);
        ms.push_back(r.ms);
        rss.push_back(r.rssKb);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(rss.begin(), rss.end());
    std::printf("median_ms=%.1f median_rss_kb=%ld\n", ms[ms.size() / 2], rss[rss.size() / 2]);
    return 0;
}
