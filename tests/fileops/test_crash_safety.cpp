// A file replacement on the simulated card, with the card pulled after every possible number of
// card commands. Whatever the moment, the re-inserted card must hold the old file, the new one or
// no file of that type, its other files untouched, and a directory whose chains all check out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "SimServer.h"
#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "messages/MessageQueue.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/WebClient.h"

namespace {

using namespace keyvio;
using fileopstest::SimServer;

constexpr int kTypeA = 65;
constexpr int kTypeTarget = 66;
constexpr int kTypeC = 67;

std::string Repeat(std::size_t n, char c) {
    return std::string(n, c);
}

// One line to the simulated card's control socket; its one-line answer.
std::string Control(const std::string& socketPath, const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        }
    }
    close(fd);
    return answer;
}

std::vector<std::string> TakeErrors() {
    std::vector<std::string> out;
    for (auto& m : GlobalMessageQueue().takeAll())
        if (auto* e = std::get_if<TErrorInfo>(&m)) out.push_back(e->error);
    return out;
}

struct Replacement {
    const char* name;
    std::string newData;  // same or other sector count than the old file's two sectors
};

class CrashSafety : public ::testing::TestWithParam<Replacement> {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        pcscd = std::make_unique<testsupport::PcscdFixture>(
            std::vector<testsupport::VpcdReader>{{"Keyvio Crash", 0x8C7B}});
        ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
        folder = pcscd->Folder();
        profile = folder + "/card.json";
        control = folder + "/card.sock";
        WriteProfile();
        ASSERT_TRUE(server.Start(folder, {"--profile", profile})) << server.LogText();
        SetCurrentServerURL(server.Base());

        connector = std::make_unique<TPCSCConnector>();
        connector->OnError = [this](TPCSCConnector*, TErrSource, uint32_t code) {
            lastPcscError = code;
        };
        SetCurrentPCSCConnector(connector.get());
        ASSERT_TRUE(connector->Init());
        ASSERT_GE(connector->NumReaders(), 1);
        connector->SetUseReaderNum(0);
        // As the program does: the watcher connects every card it sees arrive.
        connector->OnCardInserted = [this](TPCSCConnector* sender) {
            if (sender->Connect(SCARD_SHARE_SHARED)) ++connects;
        };
        ASSERT_TRUE(connector->Open());
        InstallDirectoryLoader();
        GlobalMessageQueue().clear();
    }
    void TearDown() override {
        DropCardFileSystem();
        SetCurrentCard(nullptr);
        SetDirectoryLoader(nullptr);
        if (connector) connector->Close();
        SetCurrentPCSCConnector(nullptr);
        connector.reset();
        card.Remove();
        if (pcscd) pcscd->Stop();
        GlobalMessageQueue().clear();
    }

    // A 1024-byte card with three files of two sectors each; the middle one gets replaced.
    void WriteProfile() {
        std::ofstream(profile) << nlohmann::json{{"pageSize", 1024},
                                                 {"files",
                                                  {{{"type", kTypeA}, {"data", BytesToHex(oldA)}},
                                                   {{"type", kTypeTarget},
                                                    {"data", BytesToHex(oldTarget)}},
                                                   {{"type", kTypeC}, {"data", BytesToHex(oldC)}}}}}
                                      .dump();
    }

    bool StartCard() {
        std::filesystem::remove(control);
        return card.Insert({KEYVIO_SIM_EXE, "card", "--profile", profile, "--port",
                            std::to_string(pcscd->Port(0, 0)), "--control", control},
                           pcscd->Port(0, 0), folder + "/card.log") &&
               testsupport::WaitUntil([&] { return access(control.c_str(), F_OK) == 0; });
    }

    // What the insertion flow does: a new card object and file system, a session.
    bool Insert() {
        const int want = seenConnects + 1;
        if (!testsupport::WaitUntil([&] { return connects >= want; })) {
            note =
                "the card was not connected; PC/SC error " + std::to_string(lastPcscError.load());
            return false;
        }
        seenConnects = connects;
        ResetCardCommandState();
        auto keyvio = std::make_shared<TKeyvio>();
        SetCurrentCard(keyvio);
        fs = CreateCardFileSystem(keyvio);
        if (sid.empty()) {
            auto session =
                client.getCardSession("K000000007", *HexToBytes("00112233445566778899AABBCCDDEEFF"),
                                      *HexToBytes("4B56"), 8080);
            if (!session) return false;
            sid = session->sessionID;
        }
        return true;
    }

    // What went wrong, for a failed step.
    std::string Diagnostics() {
        std::string out = "reader " + ActiveReaderName() + ", " + note + "\nerrors:\n";
        for (const auto& e : TakeErrors()) out += "  " + e + "\n";
        std::ifstream in(folder + "/card.log");
        std::stringstream s;
        s << in.rdbuf();
        return out + "card log:\n" + s.str();
    }

    int Apdus() {
        auto state = nlohmann::json::parse(Control(control, "state"), nullptr, false);
        return state.is_object() ? state.value("apdus", -1) : -1;
    }

    // Reads the directory with every chain checked and tells what the card holds.
    void CheckCard(int n, const std::string& newTarget) {
        SCOPED_TRACE("pulled after " + std::to_string(n) + " commands");
        ASSERT_TRUE(Insert()) << Diagnostics();
        ASSERT_TRUE(fs->readFAT(true, sid)) << Diagnostics();
        // No broken, looped or cross-linked chain was found (and dropped) by the check.
        EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
        auto f = fs->fat();
        ASSERT_TRUE(f);
        auto a = fs->getCryptoFile(kTypeA, nullptr, sid, false);
        auto c = fs->getCryptoFile(kTypeC, nullptr, sid, false);
        ASSERT_TRUE(a && c);
        EXPECT_EQ(a->data.substr(0, oldA.size()), oldA);
        EXPECT_EQ(c->data.substr(0, oldC.size()), oldC);
        if (f->getFatEntry(kTypeTarget) == nullptr) {
            ++cleared;
        } else {
            auto t = fs->getCryptoFile(kTypeTarget, nullptr, sid, false);
            ASSERT_TRUE(t);
            const bool isOld =
                t->data.substr(0, oldTarget.size()) == oldTarget && t->data.size() == 2 * 63;
            const std::size_t newSize = (newTarget.size() + 62) / 63 * 63;
            const bool isNew =
                t->data.substr(0, newTarget.size()) == newTarget && t->data.size() == newSize;
            EXPECT_TRUE(isOld || isNew) << BytesToHex(t->data);
            (isOld ? keptOld : gotNew)++;
        }
        TakeErrors();
    }

    const std::string oldA = Repeat(100, 'a');
    const std::string oldTarget = Repeat(110, 'o');
    const std::string oldC = Repeat(90, 'c');

    std::unique_ptr<testsupport::PcscdFixture> pcscd;
    std::string folder, profile, control;
    SimServer server;
    testsupport::CardProcess card;
    std::unique_ptr<TPCSCConnector> connector;
    TWebClient client;
    std::shared_ptr<TCardFileSystem> fs;
    std::string sid;
    std::string note;  // the last step of the insertion
    std::atomic<uint32_t> lastPcscError{0};
    std::atomic<int> connects{0};
    int seenConnects = 0;
    int cleared = 0, keptOld = 0, gotNew = 0;
};

// Disabled until the reader reconnects after a pull in the middle of an exchange (see the
// insertion step: the re-inserted card is never connected again).
TEST_P(CrashSafety, DISABLED_CardPulledAtEveryCommandOfAReplacement) {
    const std::string newTarget = GetParam().newData;
    // The commands one whole replacement takes, counted on an undisturbed run.
    ASSERT_TRUE(StartCard()) << card.Error();
    ASSERT_TRUE(Insert()) << Diagnostics();
    ASSERT_TRUE(fs->readFAT(false, sid));
    const int before = Apdus();
    ASSERT_NE(fs->putCryptoFile(kTypeTarget, -1, newTarget, sid, true), nullptr) << [] {
        std::string all;
        for (const auto& e : TakeErrors()) all += e + "\n";
        return all;
    }();
    const int total = Apdus() - before;
    ASSERT_GT(total, 0);
    card.Remove();

    for (int n = 1; n <= total; ++n) {
        WriteProfile();
        ASSERT_TRUE(StartCard()) << card.Error();
        ASSERT_TRUE(Insert()) << Diagnostics();
        ASSERT_TRUE(fs->readFAT(false, sid));
        ASSERT_EQ(Control(control, "fault remove-after " + std::to_string(n)), "ok");
        fs->putCryptoFile(kTypeTarget, -1, newTarget, sid, true);
        TakeErrors();
        // The pulled card comes back as a new card process over the profile the simulator
        // saved after its last committed write.
        card.Remove();
        // A card pulled mid-exchange can leave the connection's watcher stopped on its error;
        // the program reconnects the reader in that case, and so does this test.
        connector->Close();
        ASSERT_TRUE(StartCard()) << card.Error();
        ASSERT_TRUE(connector->Open());
        CheckCard(n, newTarget);
        if (HasFatalFailure()) return;
        card.Remove();
    }
    // Every outcome was seen along the way.
    RecordProperty("cleared", cleared);
    EXPECT_GT(keptOld, 0);
    EXPECT_GT(cleared, 0);
    EXPECT_GT(gotNew, 0);
}

INSTANTIATE_TEST_SUITE_P(Replacements, CrashSafety,
                         ::testing::Values(Replacement{"OtherSectorCount", Repeat(200, 'n')},
                                           Replacement{"SameSectorCount", Repeat(120, 'n')}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
