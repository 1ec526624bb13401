// The parts of a test fixture on the real PC/SC stack that the card and the life-cycle stack
// tests share: the private pcscd with the simulated card's reader, the card process, the strict
// simulated server with a client of its inspection port, the card's control socket, and the
// check at the end that the server refused nothing. The fixture decides the order of the starts.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/PcscdFixture.h"
#include "support/SimCardCtl.h"
#include "support/SimServerProcess.h"

namespace testsupport {

class SimStackParts {
protected:
    // The service with the reader `reader` of the simulated card on `port`; the paths of the
    // card's profile (the test writes it) and of its control socket.
    void StartService(const char* reader, uint16_t port) {
        pcscd = std::make_unique<SimCardService>(reader, port);
        ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
        profilePath = pcscd->Profile();
        controlPath = pcscd->Control();
    }
    // The server (four threads) with the card profile and, when not empty, `scenario`.
    void StartServer(const nlohmann::json& scenario) {
        ASSERT_TRUE(server.Start(pcscd->Folder(), {"--profile", profilePath, "--threads", "4"}))
            << server.LogText();
        serverPort = server.Port();
        inspect = std::make_unique<httplib::Client>("127.0.0.1", serverPort);
        if (!scenario.empty()) {
            ASSERT_TRUE(server.SetScenario(scenario));
        }
    }
    // One command on the simulated card's control socket; its answer line.
    std::string Control(std::vector<std::string> args) {
        return RunCardCtl(pcscd->Folder(), controlPath, args);
    }
    // At the end (the card out): no refusal of the strict server left behind, the server and
    // the service stopped.
    void StopServerAndService() {
        ExpectNoRefusalsLeft(inspect.get());
        server.Stop();
        if (pcscd) pcscd->Stop();
    }

    std::unique_ptr<SimCardService> pcscd;
    CardProcess cardProcess;
    SimServerProcess server;
    std::unique_ptr<httplib::Client> inspect;
    std::string profilePath, controlPath;
    int serverPort = -1;
};

}  // namespace testsupport
