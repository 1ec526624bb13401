/*
 * Chooses between settings-file values and built-in ones for the update address and the release
 * key, and derives the self-update state from them.
 */
#include "update/UpdateSite.h"

#include "settings/Settings.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateCheck.h"

namespace keyvio {

std::string ReleasePublicKey() {
    return Settings().value(kReleasePublicKeyKey, BuiltInReleasePublicKeyText());
}

TSelfUpdate SelfUpdateState() {
    // Tested before the settings are read, so none of them can turn updates on here.
    if (!SelfUpdateBuiltIn()) return TSelfUpdate::suPackageManager;
    const std::string url = Settings().value(kUpdateURLKey, BuiltInUpdateURL());
    if (url.empty() || ReleasePublicKey().empty()) return TSelfUpdate::suNoSite;
    return TSelfUpdate::suOn;
}

}  // namespace keyvio
