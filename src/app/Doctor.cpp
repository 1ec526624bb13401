/*
 * Loads the settings, runs the diagnostics and writes the report to the given stream, turning the
 * outcome into a process-style result code.
 */
#include "app/Doctor.h"

#include <exception>

#include "controller/Diagnostics.h"
#include "platform/BuildInfo.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"

namespace keyvio {

int RunDoctor(std::ostream& out) {
    try {
        LoadSettingsFile(Settings(), true, false);
        DiagnosticsOptions options;
        DiagnosticReport report = RunDiagnostics(options);
        out << ProductName() << " " << ProgramVersion() << " diagnostics\n" << report.text();
        const bool ok = report.allPassed();
        out << (ok ? "All checks passed.\n" : "Some checks did not pass.\n");
        out.flush();
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        out << "Diagnostics stopped: " << e.what() << "\n";
    } catch (...) {
        out << "Diagnostics stopped on an unexpected error.\n";
    }
    // Both handlers fall through to here, so a run cut short by an exception counts as a failed
    // check.
    return 1;
}

}  // namespace keyvio
