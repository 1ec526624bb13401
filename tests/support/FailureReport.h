// How a test-support helper fails the running test without linking the test framework itself
// (the benchmarks reuse the helpers): the test mains install a reporter that records a failure;
// without one the message goes to stderr.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

using FailureReporter = void (*)(const std::string& message);

inline FailureReporter& InstalledFailureReporter() {
    static FailureReporter reporter = nullptr;
    return reporter;
}

inline void ReportFailure(const std::string& message) {
    if (FailureReporter r = InstalledFailureReporter())
        r(message);
    else
        std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace testsupport
