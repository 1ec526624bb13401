// The in-memory status log: every logged status and error line of this run, never shortened.
// Each line is also written to standard error as it is logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Messages.h"

namespace keyvio {

class StatusLog {
public:
    // "<date-time>: <text>"
    static std::string StatusLine(const std::string& text, TDateTime date);
    // "** <date-time>: <text>" with every line feed replaced by one blank.
    static std::string ErrorLine(const std::string& text, TDateTime date);

    void append(const std::string& line);
    std::vector<std::string> lines() const;
    // The whole log, one line per entry, each ended by a line feed.
    std::string text() const;
    std::size_t count() const;
    void setEchoToStderr(bool echo);

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    bool echo_ = true;
};

StatusLog& GlobalStatusLog();

// Replaces every line feed (and the carriage return of a CR LF pair) by one blank.
std::string OneLine(const std::string& text);

}  // namespace keyvio
