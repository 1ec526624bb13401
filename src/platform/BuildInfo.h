// The program's version and names, as the build gives them. They are defined in one source that
// the build generates from the project's version (the library keyvio_buildinfo), so a program
// of another version is the same objects linked with another build-information library.
#pragma once

#include <string>

namespace keyvio {

// "major.minor.patch" of this program.
const char* ProgramVersion();
// The product and vendor names the windows show ("Keyvio Utility", "Corvane").
const char* ProductName();
const char* VendorName();
// The user agent of every request to the server and the update site.
std::string UserAgent();

}  // namespace keyvio
