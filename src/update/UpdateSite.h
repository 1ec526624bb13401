// Where this build looks for updates and whom it trusts to sign them, as configured when it was
// built (KEYVIO_UPDATE_URL, KEYVIO_RELEASE_PUBLIC_KEY, KEYVIO_SELF_UPDATE), and what follows from
// that and the settings file: whether the program updates itself at all.
//
// The three values live in one generated source of their own library, so the Debian package's
// program (self-update off: the package manager replaces it) is the same objects linked with
// another such library.
#pragma once

#include <string>

namespace keyvio {

// The update document's address built in; empty when the build names none.
const char* BuiltInUpdateURL();
// The release public key built in (64 hexadecimal digits); empty when the build has none.
const char* BuiltInReleasePublicKeyText();
// False for a program that the system's package manager installs and replaces.
bool SelfUpdateBuiltIn();

enum class TSelfUpdate {
    suPackageManager,  // the package manager owns the program: no check, no download
    suNoSite,          // no update site or no release key: nothing to check against
    suOn               // checks, downloads and installs verified releases
};

// What this program does about updates: the build's values, with "UpdateURL" and
// "ReleasePublicKey" from the settings file in place of the built-in ones where given (a program
// the package manager owns ignores them).
TSelfUpdate SelfUpdateState();

// The release public key in use: "ReleasePublicKey" from the settings file, else the built-in one.
std::string ReleasePublicKey();

// What "Check for Updates" says when the program does not update itself.
inline constexpr const char* kUpdatesByPackageManager =
    "Keyvio Utility was installed by your system's package manager, which also brings its "
    "updates. Use the package manager to look for a newer version.";
inline constexpr const char* kNoUpdateSite =
    "This build of Keyvio Utility has no update site, so it cannot look for updates.";

}  // namespace keyvio
