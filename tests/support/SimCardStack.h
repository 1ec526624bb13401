// The real PC/SC stack with the simulated card and server, set up as the insertion flow leaves
// it: card object, file system, card session, identity, connected server client. One per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "card/CardContext.h"
#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "support/CardReset.h"
#include "support/SimServerProcess.h"
#include "messages/MessageQueue.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/WebClient.h"
#include "support/PcscdFixture.h"
#include "transactions/TransactionThread.h"

namespace transtest {

using namespace keyvio;
using nlohmann::json;

inline const char* kIssuerHex = "00112233445566778899AABBCCDDEEFF";
inline const char* kCmcHex = "4B56";

// A file as the card holds it: its type and its bytes (with the padding of the last sector).
struct CardFileImage {
    int index;
    int type;
    std::string data;
};

// Takes a card stack down as the program leaves it at the end: what it kept of the card
// forgotten, the reader closed, the card out and the service stopped, no message left.
inline void StopCardStack(std::unique_ptr<TPCSCConnector>& connector,
                          testsupport::CardProcess& card,
                          std::unique_ptr<testsupport::SimCardService>& pcscd) {
    testsupport::ResetCardState();
    SetDirectoryLoader(nullptr);
    if (connector) connector->Close();
    SetCurrentPCSCConnector(nullptr);
    connector.reset();
    card.Remove();
    if (pcscd) pcscd->Stop();
    GlobalMessageQueue().clear();
}

class SimCardStack {
public:
    // `files`: [{"type": 3, "data": "hex"}, ...] laid out on a card of `pageSize` bytes.
    bool Start(const json& files, const json& scenario, uint16_t readerPort, std::string& why,
               int pageSize = 1024) {
        pcscd = std::make_unique<testsupport::SimCardService>("Keyvio Trans", readerPort);
        if (!pcscd->Start()) {
            why = pcscd->Error();
            return false;
        }
        folder = pcscd->Folder();
        profile = pcscd->Profile();
        control = pcscd->Control();
        std::ofstream(profile) << json{{"pageSize", pageSize}, {"files", files}}.dump();
        std::ofstream(folder + "/scenario.json") << scenario.dump();
        if (!server.Start(folder, {"--profile", profile, "--scenario", folder + "/scenario.json"})) {
            why = "server: " + server.LogText();
            return false;
        }
        SetCurrentServerURL(server.Base());
        if (!OpenReader(why)) return false;
        GlobalMessageQueue().clear();
        if (!InsertCard(why)) return false;
        return Inserted(why);
    }

    // The program's connector on the service's first reader, its watcher connecting every card
    // it sees arrive (as the program does) and counting the removals and the errors.
    bool OpenReader(std::string& why) {
        connector = std::make_unique<TPCSCConnector>();
        connector->OnCardInserted = [this](TPCSCConnector* sender) {
            if (sender->Connect(SCARD_SHARE_SHARED)) ++connects;
        };
        connector->OnCardRemoved = [this](TPCSCConnector*) { ++removals; };
        connector->OnError = [this](TPCSCConnector*, TErrSource source, uint32_t code) {
            std::lock_guard<std::mutex> guard(errorLock);
            pcscErrors.push_back({source, code});
        };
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
        return true;
    }

    // Puts the card process in the reader and waits until the watcher has connected it.
    bool InsertCard(std::string& why) {
        const int want = seenConnects + 1;
        if (!pcscd->InsertCard(card)) {
            why = card.Error();
            return false;
        }
        if (!testsupport::WaitUntil([&] { return connects >= want; })) {
            why = "card not connected";
            return false;
        }
        seenConnects = connects;
        return true;
    }

    // What the insertion flow does once the card is connected: a card object bound to this
    // card connection, its file system, a card session.
    bool Inserted(std::string& why) {
        ResetCardCommandState();
        keyvio = std::make_shared<TKeyvio>(connector->ConnectionNumber());
        SetCurrentCard(keyvio);
        fs = CreateCardFileSystem(keyvio);
        CardPageSize = keyvio->getCardPageSize();
        CardIdentity id{"K000000007", *HexToBytes(kIssuerHex), *HexToBytes(kCmcHex)};
        SetCurrentCardIdentity(id);
        WebClient().connected = true;
        std::shared_ptr<TCardSession> session =
            WebClient().getCardSession(id.sn, id.issuerCode, id.cmcCode, 8080);
        if (!session || session->sessionID.empty()) {
            why = "no card session";
            return false;
        }
        sid = session->sessionID;
        SetCurrentCardSession(session);
        return true;
    }

    std::string Control(const std::string& command) {
        return testsupport::CardControl(control, command);
    }
    // Command APDUs the card has answered since it started.
    int Apdus() {
        const json state = json::parse(Control("state"), nullptr, false);
        return state.is_object() ? state.value("apdus", -1) : -1;
    }

    // Waits for the watcher to see the card go, then does what the removal flow does on the
    // user-interface thread: the card's objects are dropped (a worker may still hold them).
    bool Removed() {
        const int want = seenRemovals + 1;
        if (!testsupport::WaitUntil([&] { return removals >= want; })) return false;
        seenRemovals = removals;
        TheCardContext().clearForRemoval();
        fs.reset();
        keyvio.reset();
        return true;
    }
    // Puts the card back in and waits until the watcher has connected it (a new insertion).
    bool PutBack() {
        const int want = seenConnects + 1;
        if (Control("insert") != "ok") return false;
        if (!testsupport::WaitUntil([&] { return connects >= want; })) return false;
        seenConnects = connects;
        return true;
    }
    // Removal and insertion, each handled as the program does.
    bool Reinsert(std::string& why) {
        if (Control("remove") != "ok" || !Removed()) {
            why = "card not removed";
            return false;
        }
        if (!PutBack()) {
            why = "card not put back";
            return false;
        }
        return Inserted(why);
    }

    void Stop() {
        WaitIdle();
        StopCardStack(connector, card, pcscd);
    }

    static void WaitIdle() {
        testsupport::WaitUntil([] { return CardTransactionThreadIdle(); },
                               std::chrono::seconds(60));
    }

    json State() { return server.Get("/_sim/state"); }

    // The card's zones as the simulated card stored them.
    std::vector<std::string> Zones() {
        std::vector<std::string> out;
        json p = json::parse(testsupport::ReadFile(profile), nullptr, false);
        if (!p.is_object() || !p.contains("zones")) return out;
        for (const auto& z : p["zones"]) out.push_back(*HexToBytes(z.get<std::string>()));
        return out;
    }

    // The files of the card's directory, read from the stored zones by following each chain
    // with the geometry the directory header gives. `faults` (when given) gets one line per
    // chain that leaves the card's sectors, loops, or shares a sector with another chain; such
    // a file reads as "<broken>". A file two entries name from its first sector is listed once.
    std::vector<CardFileImage> FilesOnCard(std::vector<std::string>* faults = nullptr) {
        std::vector<CardFileImage> out;
        const std::vector<std::string> zones = Zones();
        if (zones.size() < 16) return out;
        const std::string& dir = zones[0];
        const auto at = [&dir](int i) { return static_cast<unsigned char>(dir[std::size_t(i)]); };
        const int bytesPerSector = at(1), sectorsPerZone = (at(2) & 0x0F) + 1;
        const int last = at(3);
        const auto fault = [&](const std::string& f) {
            if (faults) faults->push_back(f);
        };
        std::map<int, int> owner;  // sector link -> directory entry
        std::set<std::pair<int, int>> named;  // first sector and type of each file
        for (int i = 0; 5 + 2 * i < last; ++i) {
            const int type = at(5 + 2 * i);
            if (type == 0xFF) continue;
            int link = at(4 + 2 * i);
            // An entry with the first sector and type of an earlier one names the same file: a
            // directory write pulled while it moves an entry to the front leaves it so, and the
            // program's load takes the two as one file.
            if (!named.emplace(link, type).second) continue;
            std::string data;
            bool broken = false;
            std::set<int> visited;
            while (link != 0xFF && !broken) {
                const int zone = (link >> 4) + 1, sector = link & 0x0F;
                const std::string where = "entry " + std::to_string(i) + " sector " +
                                          std::to_string(link);
                if (zone >= 16 || sector >= sectorsPerZone) {
                    fault(where + " outside the card");
                    broken = true;
                } else if (!visited.insert(link).second) {
                    fault(where + " loops");
                    broken = true;
                } else if (auto [o, fresh] = owner.try_emplace(link, i); !fresh) {
                    fault(where + " also belongs to entry " + std::to_string(o->second));
                    broken = true;
                } else {
                    const std::string s = zones[static_cast<std::size_t>(zone)].substr(
                        static_cast<std::size_t>(sector * bytesPerSector),
                        static_cast<std::size_t>(bytesPerSector));
                    data += s.substr(1);
                    link = static_cast<unsigned char>(s[0]);
                }
            }
            out.push_back({i, type, broken ? "<broken>" : data});
        }
        return out;
    }

    // `d` padded to whole sectors of `bytesPerSector` (one link byte each).
    static std::string Padded(std::string d, std::size_t bytesPerSector = 64) {
        const std::size_t payload = bytesPerSector - 1;
        d.resize((d.size() + payload - 1) / payload * payload, '\xFF');
        return d;
    }

    std::unique_ptr<testsupport::SimCardService> pcscd;
    std::string folder, profile, control, sid;
    testsupport::SimServerProcess server;
    testsupport::CardProcess card;
    std::unique_ptr<TPCSCConnector> connector;
    std::shared_ptr<TKeyvio> keyvio;
    std::shared_ptr<TCardFileSystem> fs;
    std::atomic<int> connects{0}, removals{0};
    int seenConnects = 0, seenRemovals = 0;
    std::mutex errorLock;
    std::vector<std::pair<TErrSource, uint32_t>> pcscErrors;  // reported by the connector
};

}  // namespace transtest
