// A card whose renewal file asks for a renewal at once on this machine, and the simulated
// server's scenario around it: the renewal's transaction on request and the page's transaction 7,
// with one path of the server answered 503 (the try-again countdown comes up).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "renewal/HardwareKey.h"
#include "server/Bytes.h"
#include "support/RenewalFile.h"

namespace testsupport {

// Renewal settings for this machine that ask for a renewal at once, as the card stores them (hex).
inline std::string RenewNowFile() {
    renewaltest::RenewalSettings s;
    s.secret = "end-test-secret!";
    s.hardwareKey = *keyvio::HexToBytes(keyvio::HardwareKey());
    s.immediately = true;
    return keyvio::BytesToHex(renewaltest::RenewalFileBytes(s));
}

// The card profile: a file of type 3 and the renewal file.
inline nlohmann::json RenewNowProfile() {
    using json = nlohmann::json;
    return json{{"serial", "K000000014"},
                {"pageSize", 1024},
                {"files", json::array({{{"type", 3}, {"data", "0102030405"}},
                                       {{"type", 73}, {"data", RenewNowFile()}}})}};
}

// The scenario: renewal transaction AR1 (given only when asked for), the page's transaction 7,
// and every request to `forcedPath` answered 503.
inline nlohmann::json RenewalScenario(const std::string& forcedPath) {
    using json = nlohmann::json;
    return json{
        {"autoRenew", {{"transactionID", "AR1"}}},
        {"transactions",
         json::array({{{"id", "7"},
                       {"records",
                        json::array({json::array({"BT", "Start"}), json::array({"ET", "Done"})})}},
                      {{"id", "AR1"},
                       {"onRequestOnly", true},
                       {"records", json::array({json::array({"BT", "Renew"}),
                                                json::array({"ET", "Renewed"})})}}})},
        {"force", json::array({{{"path", forcedPath}, {"kind", "status"}, {"status", 503}}})}};
}

}  // namespace testsupport
