// Writes the browser policies the package installs, from the program's own built-in server
// addresses: the managed policy for Chromium-based browsers and Firefox's policies.json.
//   keyvio-make-policies CHROMIUM_FILE FIREFOX_FILE
#include <fstream>
#include <iostream>

#include "controller/BrowserPolicy.h"
#include "settings/Settings.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: keyvio-make-policies CHROMIUM_FILE FIREFOX_FILE\n";
        return 2;
    }
    const auto origins = keyvio::PolicyOrigins(keyvio::kDefaultServerURL,
                                               keyvio::ProgramSettings::DefaultFailOverServers());
    if (origins.empty()) {
        std::cerr << "keyvio-make-policies: the built-in server addresses give no origin\n";
        return 1;
    }
    std::ofstream chromium(argv[1], std::ios::binary | std::ios::trunc);
    chromium << keyvio::ChromiumPolicyText(origins);
    std::ofstream firefox(argv[2], std::ios::binary | std::ios::trunc);
    firefox << keyvio::FirefoxPolicyText(origins);
    chromium.close();
    firefox.close();
    if (!chromium || !firefox) {
        std::cerr << "keyvio-make-policies: cannot write the policy files\n";
        return 1;
    }
    return 0;
}
