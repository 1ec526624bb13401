// How often threads of this process have woken: the voluntary and involuntary context switches
// of every thread named `name` (as /proc/self/task/*/comm gives it), summed; -1 when the
// threads cannot be listed. The loopback server's test and benchmark count its event loop's.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

namespace testsupport {

inline long ThreadWakeUps(const std::string& name) {
    long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return total;
}

}  // namespace testsupport
