// keyvio-utility --doctor: the diagnostics report on standard output, without a window.
#pragma once

#include <ostream>

namespace keyvio {

// Reads the settings file, runs every check and prints the report. 0 when every check passed,
// 1 otherwise.
int RunDoctor(std::ostream& out);

}  // namespace keyvio
