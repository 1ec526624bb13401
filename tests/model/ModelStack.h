// The real card stack of the model tests: a private pcscd with one vpcd reader, the simulated card
// and the simulated server, the program reaching the server over HTTPS (a test CA trusted through
// SSL_CERT_FILE) and the simulator's own inspection over plain HTTP on its primary port. Started
// once per test program; every generated case gets a fresh card (NewCard) in the same stack.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/SimCardStack.h"

namespace model {

using transtest::json;

class ModelStack : public transtest::SimCardStack {
public:
    static constexpr int kPageSize = 128;  // 32-byte sectors, 4 in a zone: few commands a write
    static constexpr const char* kReader = "Keyvio Model";

    // The stack with an empty card in the reader and a card session open.
    bool Begin(uint16_t readerPort, std::string& why) {
        port_ = readerPort;
        pcscd = std::make_unique<testsupport::SimCardService>(kReader, readerPort);
        if (!pcscd->Start()) {
            why = pcscd->Error();
            return false;
        }
        folder = pcscd->Folder();
        profile = pcscd->Profile();
        control = pcscd->Control();
        WriteProfile(json::array());
        if (!server.Start(
                folder, {"--profile", profile, "--tls-port", "0", "--tls-dir", folder + "/tls"})) {
            why = "server: " + server.LogText();
            return false;
        }
        int tlsPort = 0;
        if (!testsupport::WaitUntil([&] {
                const std::string log = server.LogText();
                const auto at = log.find("tls on ");
                if (at == std::string::npos) return false;
                tlsPort = std::atoi(log.c_str() + at + 7);
                return tlsPort > 0 && std::filesystem::exists(folder + "/tls/ca.pem");
            })) {
            why = "server gave no TLS port: " + server.LogText();
            return false;
        }
        ::setenv("SSL_CERT_FILE", (folder + "/tls/ca.pem").c_str(), 1);
        keyvio::SetCurrentServerURL("https://127.0.0.1:" + std::to_string(tlsPort) + "/lbs");
        return OpenReader(why);
    }

    // Takes out the card in the reader (if any) and inserts a new one holding `files`
    // ([{"type", "data"}]), with the class-80 clear writes of raw commands turned on; the server
    // forgets everything of the earlier card. The insertion is handled as the program does.
    bool NewCard(const json& files, std::string& why) {
        WaitIdle();
        if (card.Inserted()) {
            card.Remove();
            if (!Removed()) {
                why = "the old card did not leave the reader";
                return false;
            }
        }
        keyvio::GlobalMessageQueue().clear();
        WriteProfile(files);
        server.SetScenario(json::object());
        httplib::Client(std::string("127.0.0.1"), server.Port()).Delete("/_sim/state");
        if (!InsertCard(why)) return false;
        if (Control("fault clear-writes on") != "ok") {
            why = "the simulated card has no clear-writes knob";
            return false;
        }
        return Inserted(why);
    }

    // The card was pulled by the remove-after knob: make sure the service saw it leave, handle
    // the removal, put it back and handle the insertion.
    bool AfterPull(std::string& why) {
        testsupport::ConfirmCardPulled(std::string(kReader) + " 00 00", port_, control);
        if (!Removed()) {
            why = "the pulled card was not seen to leave";
            return false;
        }
        if (!PutBack()) {
            why = "the pulled card was not put back";
            return false;
        }
        return Inserted(why);
    }

    bool CardInReader() {
        const json state = json::parse(Control("state"), nullptr, false);
        return state.is_object() && state.value("inserted", false);
    }

private:
    void WriteProfile(const json& files) {
        std::ofstream(profile) << json{{"pageSize", kPageSize}, {"files", files}}.dump();
    }
    uint16_t port_ = 0;
};

}  // namespace model
