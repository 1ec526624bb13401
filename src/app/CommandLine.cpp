/*
 * Turns the program's arguments into a CommandLine, or into an error text and no result.
 * ParseCommandLine walks them from left to right and has Seconds check the two time values; its
 * first mistake ends the walk with the reason and UsageText written to the given stream. An option
 * that selects an action also ends the walk, but successfully. Nothing is kept between calls, and
 * setting the application's name is a separate step.
 */
#include "app/CommandLine.h"

#include <QApplication>
#include <chrono>
#include <cstdlib>

#include "controller/PageWatch.h"
#include "platform/BuildInfo.h"

namespace keyvio {

namespace {

// A number of seconds from 0 to `most`; nothing when the text is not one.
std::optional<double> Seconds(const std::string& text, double most) {
    // strtod turns an empty text into 0 with end on the terminator, which would pass the test
    // below as a valid 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", for which every comparison is false, is refused as
    // well; "inf" fails the upper limit and "12s" the *end test.
    if (!end || *end != '\0' || !(value >= 0 && value <= most)) return std::nullopt;
    return value;
}

}  // namespace

std::string UsageText() {
    // The default is taken from the constant the page watch uses, so the help text follows when it
    // changes. The cast drops any fraction of a second.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(kDefaultPageWait).count();
    return "usage: keyvio-utility [--exit-after SECONDS] [--page-wait SECONDS]\n"
           "       keyvio-utility --doctor | --version | --help\n"
           "\n"
           "  --exit-after SECONDS  close by itself after that time, without the close question\n"
           "  --page-wait SECONDS   how long the opened card-manager page is awaited before the\n"
           "                        program says it has not reached it (default " +
           std::to_string(wait) +
           ", at most 3600)\n"
           "  --doctor              print the diagnostics report (card service, readers, card,\n"
           "                        server, loopback port, browser policies, settings file,\n"
           "                        clock) and exit: 0 when every check passed, 1 otherwise\n"
           "  --version             print the version and exit\n"
           "  --help                print this text and exit\n"
           "Qt's own options (-platform NAME, -style NAME, ...) are passed on to Qt.\n";
}

// Reading starts at index 0, so args must come without the program's name, which would be refused
// as an unknown option.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::ostream& err) {
    CommandLine line;
    auto bad = [&](const std::string& why) -> std::optional<CommandLine> {
        err << "keyvio-utility: " << why << "\n" << UsageText();
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--exit-after" || a == "--page-wait") {
            const double most = a == "--page-wait" ? 3600 : 1e9;
            std::optional<double> value =
                i + 1 < args.size() ? Seconds(args[i + 1], most) : std::nullopt;
            if (!value)
                return bad(a + (a == "--page-wait" ? " needs a number of seconds up to 3600"
                                                   : " needs a number of seconds"));
            ++i;
            (a == "--exit-after" ? line.exitAfterSeconds : line.pageWaitSeconds) = *value;
        } else if (a == "--doctor") {
            // The rest is not checked: "--doctor --bogus" runs the report, while "--bogus
            // --doctor" is refused.
            line.action = CommandLine::Action::doctor;
            return line;
        } else if (a == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        } else if (a == "--help" || a == "-h") {
            line.action = CommandLine::Action::help;
            // The value is guessed from its first character: in "-platform offscreen" both are
            // skipped, but in "-style --doctor" the second is still read as an option of this
            // program. A lone "-" is too short for this branch and ends up as unknown.
            return line;
        } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a != "-h") {
            // Qt's own options (-platform NAME, -style NAME, ...) are left to Qt, with their
            // value when one follows.
            if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') ++i;
        } else {
            return bad("unknown option " + a);
        }
    }
    return line;
}

// The name is static in Qt, so no QApplication object is needed for this call.
void SetApplicationNames() {
    QApplication::setApplicationName(ProductName());
}

}  // namespace keyvio
