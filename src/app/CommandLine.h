// The command line of keyvio-utility: its options, the usage text that lists them all, and the
// application's names as the window system shows them.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace keyvio {

struct CommandLine {
    enum class Action { run, doctor, version, help };
    Action action = Action::run;
    double exitAfterSeconds = -1;  // < 0: none
    double pageWaitSeconds = -1;   // < 0: the default
};

// The usage text: every option with one line on what it does.
std::string UsageText();

// Reads argv. On a bad or unknown option writes what is wrong and the usage to `err` and
// returns nothing: the program then ends with status 2.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::ostream& err);

// Names the application for the window system. Only the application name is set: a display
// name would be added by the window system to every window title ("Keyvio Utility 4.0.19 —
// Keyvio Utility", "Information — Keyvio Utility").
void SetApplicationNames();

}  // namespace keyvio
