/*
 * Formats log lines and keeps them in memory in the order appended. Each access to the lines or
 * the echo flag takes lock_, so threads may append and read at the same time.
 */
#include "StatusLog.h"

#include <cstdio>

#include "DateTime.h"

namespace keyvio {

std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Skips the carriage return of a CR LF pair, so "a\r\nb" becomes "a b" with one blank; a
        // carriage return on its own is kept.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(c == '\n' ? ' ' : c);
    }
    return out;
}

std::string StatusLog::StatusLine(const std::string& text, TDateTime date) {
    return FormatDateTime(date) + ": " + text;
}

std::string StatusLog::ErrorLine(const std::string& text, TDateTime date) {
    // Line feeds become blanks here, so an error fills one log line behind its "** " mark.
    return "** " + FormatDateTime(date) + ": " + OneLine(text);
}

void StatusLog::append(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
    if (echo_) std::fprintf(stderr, "%s\n", line.c_str());
}

std::vector<std::string> StatusLog::lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, which the caller can read or extend without the lock.
    return lines_;
}

std::string StatusLog::text() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += '\n';
    }
    return out;
}

std::size_t StatusLog::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
}

void StatusLog::setEchoToStderr(bool echo) {
    std::lock_guard<std::mutex> guard(lock_);
    echo_ = echo;
}

StatusLog& GlobalStatusLog() {
    static StatusLog log;
    return log;
}

}  // namespace keyvio
