// The real PC/SC stack with the simulated card and server, set up as the insertion flow leaves
// it: card object, file system, card session, identity, connected server client. One per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "support/SimServer.h"
#include "messages/MessageQueue.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/WebClient.h"
#include "support/PcscdFixture.h"
#include "transactions/TransactionThread.h"

namespace transtest {

using namespace keyvio;
using nlohmann::json;

// Inserted() decodes this and kCmcHex without checking the result, so both must stay valid hex
// with an even number of digits; they give 16 and 2 bytes.
inline const char* kIssuerHex = "00112233445566778899AABBCCDDEEFF";
inline const char* kCmcHex = "4B56";

// A file as the card holds it: its type and its bytes (with the padding of the last sector).
struct CardFileImage {
    // The entry's position in the directory. Empty entries are skipped but still counted, so
    // indexes may have gaps.
    int index;
    int type;
    std::string data;
};

// Start() brings the parts up in dependency order and ends in Inserted(), which can be called
// again for a new card object on the same stack. Stop() takes everything down and also clears the
// process-wide current objects, so that the next test starts without them.
class SimCardStack {
public:
    // `files`: [{"type": 3, "data": "hex"}, ...] laid out on a 1024-byte card.
    bool Start(const json& files, const json& scenario, uint16_t readerPort, std::string& why) {
        pcscd = std::make_unique<testsupport::PcscdFixture>(
            std::vector<testsupport::VpcdReader>{{"Keyvio Trans", readerPort}});
        if (!pcscd->Start()) {
            why = pcscd->Error();
            return false;
        }
        folder = pcscd->Folder();
        profile = folder + "/card.json";
        control = folder + "/card.sock";
        // The temporary stream closes at the end of the statement, so the profile is complete on
        // disk before the server and the card are given its path.
        std::ofstream(profile) << json{{"pageSize", 1024}, {"files", files}}.dump();
        std::ofstream(folder + "/scenario.json") << scenario.dump();
        if (!server.Start(folder, {"--profile", profile, "--scenario", folder + "/scenario.json"})) {
            why = "server: " + server.LogText();
            return false;
        }
        SetCurrentServerURL(server.Base());
        connector = std::make_unique<TPCSCConnector>();
        // Only a successful connect is counted, so the wait further down ends when the card is
        // usable, not merely present.
        connector->OnCardInserted = [this](TPCSCConnector* sender) {
            if (sender->Connect(SCARD_SHARE_SHARED)) ++connects;
        };
        connector->OnCardRemoved = [this](TPCSCConnector*) { ++removals; };
        SetCurrentPCSCConnector(connector.get());
        if (!connector->Init() || connector->NumReaders() < 1) {
            why = "no reader";
            return false;
        }
        connector->SetUseReaderNum(0);
        if (!connector->Open()) {
            why = "reader not opened";
            return false;
        }
        InstallDirectoryLoader();
        GlobalMessageQueue().clear();
        // The card goes in only after the reader is open and the callbacks are set, so its
        // insertion passes through OnCardInserted.
        if (!card.Insert(testsupport::SimCardCommand(pcscd->Port(0, 0), profile,
                                                     {"--control", control}),
                         pcscd->Port(0, 0), folder + "/card.log")) {
            why = card.Error();
            return false;
        }
        if (!testsupport::WaitUntil([&] { return connects >= 1; })) {
            why = "card not connected";
            return false;
        }
        return Inserted(why);
    }

    // What the insertion flow does once the card is connected.
    bool Inserted(std::string& why) {
        ResetCardCommandState();
        keyvio = std::make_shared<TKeyvio>();
        SetCurrentCard(keyvio);
        fs = CreateCardFileSystem(keyvio);
        CardPageSize = keyvio->getCardPageSize();
        CardIdentity id{"K000000007", *HexToBytes(kIssuerHex), *HexToBytes(kCmcHex)};
        SetCurrentCardIdentity(id);
        // Set by hand, as no connect step is run here; the card session is requested right after.
        WebClient().connected = true;
        std::shared_ptr<TCardSession> session =
            WebClient().getCardSession(id.sn, id.issuerCode, id.cmcCode, 8080);
        if (!session || session->sessionID.empty()) {
            why = "no card session";
            return false;
        }
        // Tests pass this id to file system calls and to the transaction thread.
        sid = session->sessionID;
        SetCurrentCardSession(session);
        return true;
    }

    void Stop() {
        // The transaction thread must finish before the objects it works with are dropped.
        WaitIdle();
        DropCardFileSystem();
        SetCurrentCard(nullptr);
        SetCurrentCardSession(nullptr);
        SetDirectoryLoader(nullptr);
        WebClient().connected = false;
        // The connector is still null when the test was skipped or Start() failed early, as
        // teardown runs then too.
        if (connector) connector->Close();
        // The global holds a plain pointer, so it is cleared before the connector is destroyed.
        SetCurrentPCSCConnector(nullptr);
        connector.reset();
        card.Remove();
        if (pcscd) pcscd->Stop();
        GlobalMessageQueue().clear();
    }

    static void WaitIdle() {
        testsupport::WaitUntil([] { return CardTransactionThreadIdle(); },
                               std::chrono::seconds(60));
    }

    json State() { return server.Get("/_sim/state"); }

    // The card's zones as the simulated card stored them.
    std::vector<std::string> Zones() {
        std::vector<std::string> out;
        // With exceptions off, an unreadable profile parses to a non-object and gives an empty
        // list, as does one without zones.
        json p = json::parse(testsupport::ReadFile(profile), nullptr, false);
        if (!p.is_object() || !p.contains("zones")) return out;
        for (const auto& z : p["zones"]) out.push_back(*HexToBytes(z.get<std::string>()));
        return out;
    }

    // The files of the card's directory, read from the stored zones by following each chain
    // (64-byte sectors, 16 per zone). A broken or looped chain gives "<broken>".
    std::vector<CardFileImage> FilesOnCard() {
        std::vector<CardFileImage> out;
        const std::vector<std::string> zones = Zones();
        if (zones.size() < 16) return out;
        const std::string& dir = zones[0];
        // Byte 3 marks where the entries end; they are link and type pairs from byte 4. A
        // directory starting FE40FF060049 has 6 there, so only entry 0 is read: link 0x00, type
        // 0x49 (73). With 0 there are none.
        const int last = static_cast<unsigned char>(dir[3]);
        for (int i = 0; 5 + 2 * i < last; ++i) {
            const int type = static_cast<unsigned char>(dir[static_cast<std::size_t>(5 + 2 * i)]);
            if (type == 0xFF) continue;
            int link = static_cast<unsigned char>(dir[static_cast<std::size_t>(4 + 2 * i)]);
            std::string data;
            int steps = 0;
            // 0xFF ends a chain. The step count stops one that loops back on itself and would
            // never reach it.
            while (link != 0xFF && steps++ < 240) {
                // The high four bits give the zone, plus one because zone 0 is the directory; the
                // low four give the sector. Link 0x1F is zone 2, sector 15, at byte 960.
                const int zone = (link >> 4) + 1, sector = link & 0x0F;
                const std::string s = zones[static_cast<std::size_t>(zone)].substr(
                    static_cast<std::size_t>(sector * 64), 64);
                // A sector's first byte is the link to the next one, leaving 63 bytes of data.
                data += s.substr(1);
                link = static_cast<unsigned char>(s[0]);
            }
            out.push_back({i, type, steps >= 240 ? "<broken>" : data});
        }
        return out;
    }

    // Rounds up to whole 63-byte sectors filled with 0xFF, to compare with FilesOnCard(): 70 bytes
    // become 126, 63 stay 63, and empty stays empty.
    static std::string Padded(std::string d) {
        d.resize((d.size() + 62) / 63 * 63, '\xFF');
        return d;
    }

    std::unique_ptr<testsupport::PcscdFixture> pcscd;
    std::string folder, profile, control, sid;
    testsupport::SimServer server;
    testsupport::CardProcess card;
    std::unique_ptr<TPCSCConnector> connector;
    std::shared_ptr<TKeyvio> keyvio;
    std::shared_ptr<TCardFileSystem> fs;
    // Atomic because the connector's callbacks raise them while the test polls them.
    std::atomic<int> connects{0}, removals{0};
};

}  // namespace transtest
