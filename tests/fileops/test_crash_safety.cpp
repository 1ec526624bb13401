// A file replacement or a deletion of several files on the simulated card, with the card pulled
// after every possible number of card commands. Whatever the moment, the re-inserted card must
// hold the old file, the new one or no file of that type (for a deletion: some of the deleted
// files, each intact), its other files untouched, and a directory whose chains all check out.
//
// One pcscd, one card process and one server serve the whole run: the card's remove-after knob
// pulls it, the control socket puts it back, and the test then does what the insertion flow does
// (fresh command state, card object and file system). Before each replacement the card's starting
// zones are written back through the card itself, so every run starts from the same bytes and the
// same card state, and the n-th command is the same command in every run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "support/CardReset.h"
#include "support/PostedMessages.h"
#include "support/SimServerProcess.h"
#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardWiring.h"
#include "messages/MessageQueue.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/WebClient.h"
#include "support/PcscdFixture.h"
#include "support/SimCardStack.h"

namespace {

using namespace keyvio;
using testsupport::SimServerProcess;

constexpr uint16_t kReaderPort = 21720;
constexpr int kTarget = 66;  // the type of the file that gets replaced
constexpr int kGap = -1;     // an empty directory entry in a starting layout

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += "  " + l + "\n";
    return all;
}

struct StartFile {
    int type;  // kGap: an empty entry
    std::string data;
};

// The card's user zones laid out as the card file system stores them: the directory in zone 0
// (entries in the given order) and each file's sectors in the lowest free sectors.
struct CardImage {
    int pageSize = 0;
    int bytesPerSector = 0;
    int sectorsPerZone = 0;
    std::vector<std::string> zones;
    int sectorsUsed = 0;
    // The replaced file's sectors: per user zone, the first and last sector number.
    std::map<int, std::pair<int, int>> targetSectors;
};

CardImage LayOut(int pageSize, const std::vector<StartFile>& files) {
    CardImage img;
    img.pageSize = pageSize;
    const bool small = pageSize == 128;
    const int end = small ? 127 : 254;
    img.bytesPerSector = small ? 32 : 64;
    img.sectorsPerZone = small ? 4 : 16;
    img.zones.assign(16, std::string(static_cast<std::size_t>(pageSize), '\xFF'));
    std::string& dir = img.zones[0];
    dir[0] = static_cast<char>(end);
    dir[1] = static_cast<char>(img.bytesPerSector);
    dir[2] = static_cast<char>(0xF0 | (img.sectorsPerZone - 1));
    int lastInUse = -1;
    const std::size_t payload = static_cast<std::size_t>(img.bytesPerSector - 1);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].type == kGap) continue;
        std::string data = files[i].data;
        data.resize((data.size() + payload - 1) / payload * payload, '\xFF');
        const int first = img.sectorsUsed;
        const int count = static_cast<int>(data.size() / payload);
        for (int k = 0; k < count; ++k) {
            const int s = first + k;
            const int next = s + 1;
            const char link = k + 1 < count ? static_cast<char>(((next / img.sectorsPerZone) << 4) |
                                                                (next % img.sectorsPerZone))
                                            : '\xFF';
            std::string bytes = link + data.substr(static_cast<std::size_t>(k) * payload, payload);
            const int zone = s / img.sectorsPerZone + 1;
            if (files[i].type == kTarget) {
                auto [at, fresh] = img.targetSectors.try_emplace(zone, s % img.sectorsPerZone,
                                                                 s % img.sectorsPerZone);
                if (!fresh) at->second.second = s % img.sectorsPerZone;
            }
            img.zones[static_cast<std::size_t>(zone)].replace(
                static_cast<std::size_t>(s % img.sectorsPerZone * img.bytesPerSector), bytes.size(),
                bytes);
        }
        img.sectorsUsed += count;
        dir[4 + 2 * i] =
            static_cast<char>(((first / img.sectorsPerZone) << 4) | (first % img.sectorsPerZone));
        dir[5 + 2 * i] = static_cast<char>(files[i].type);
        lastInUse = static_cast<int>(i);
    }
    dir[3] = static_cast<char>(lastInUse < 0 ? 0 : 2 * lastInUse + 6);
    return img;
}

struct Replacement {
    const char* name;
    int pageSize;
    // Holds exactly one file of kTarget, or for a deletion every file to delete, all of kTarget
    // and with the same contents.
    std::vector<StartFile> start;
    std::string newData;  // empty: every file of kTarget is deleted (directory written compacted)
    // True: putCryptoFile writes the directory itself. False: it leaves that to its caller,
    // which writes it (compacted) right after, as the card-filling maintenance does.
    bool directoryInside;
};

void PrintTo(const Replacement& r, std::ostream* os) {
    *os << r.name;
}

std::string Repeat(std::size_t n, char c) {
    return std::string(n, c);
}

class CrashSafety : public ::testing::TestWithParam<Replacement> {
protected:
    void SetUp() override {
        if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty())
            GTEST_SKIP() << why;
        pcscd = std::make_unique<testsupport::SimCardService>("Keyvio Crash", kReaderPort);
        ASSERT_TRUE(pcscd->Start()) << pcscd->Error();
        folder = pcscd->Folder();
        profile = pcscd->Profile();
        control = pcscd->Control();
        image = LayOut(GetParam().pageSize, GetParam().start);
        nlohmann::json zones = nlohmann::json::array();
        for (const auto& z : image.zones) zones.push_back(BytesToHex(z));
        std::ofstream(profile) << nlohmann::json{
            {"pageSize", image.pageSize},
            {"zones", zones}}.dump();
        ASSERT_TRUE(server.Start(folder, {"--profile", profile})) << server.LogText();
        SetCurrentServerURL(server.Base());

        connector = std::make_unique<TPCSCConnector>();
        connector->OnError = [this](TPCSCConnector*, TErrSource, uint32_t code) {
            lastPcscError = code;
        };
        // As the program does: the watcher connects every card it sees arrive.
        connector->OnCardInserted = [this](TPCSCConnector* sender) {
            if (sender->Connect(SCARD_SHARE_SHARED)) ++connects;
        };
        connector->OnCardRemoved = [this](TPCSCConnector*) { ++removals; };
        SetCurrentPCSCConnector(connector.get());
        ASSERT_TRUE(connector->Init());
        ASSERT_GE(connector->NumReaders(), 1);
        connector->SetUseReaderNum(0);
        ASSERT_TRUE(connector->Open());
        InstallDirectoryLoader();
        GlobalMessageQueue().clear();

        ASSERT_TRUE(pcscd->InsertCard(card)) << card.Error();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return access(control.c_str(), F_OK) == 0; }));
    }
    void TearDown() override { transtest::StopCardStack(connector, card, pcscd); }

    // What the insertion flow does once the watcher has connected the card: fresh command
    // state, a new card object and file system, and (once) a card session.
    bool Inserted() {
        const int want = seenConnects + 1;
        if (!testsupport::WaitUntil([&] { return connects >= want; })) {
            note = "the card was not connected; PC/SC error " + std::to_string(lastPcscError);
            return false;
        }
        seenConnects = connects;
        ResetCardCommandState();
        keyvio = std::make_shared<TKeyvio>();
        SetCurrentCard(keyvio);
        fs = CreateCardFileSystem(keyvio);
        if (sid.empty()) {
            auto session =
                client.getCardSession("K000000007", *HexToBytes("00112233445566778899AABBCCDDEEFF"),
                                      *HexToBytes("4B56"), 8080);
            if (!session) {
                note = "no card session";
                return false;
            }
            sid = session->sessionID;
        }
        return true;
    }

    // What the removal flow does once the watcher has seen the card go.
    bool Removed() {
        const int want = seenRemovals + 1;
        if (!testsupport::ConfirmCardPulled(pcscd->ReaderName(0, 0), pcscd->Port(0, 0), control)) {
            note = "the service still reports the pulled card";
            return false;
        }
        if (!testsupport::WaitUntil([&] { return removals >= want; })) {
            note = "the card removal was not seen; PC/SC error " + std::to_string(lastPcscError);
            return false;
        }
        seenRemovals = removals;
        seenConnects = connects;  // a card put back by ConfirmCardPulled is not the next one
        DropCardFileSystem();
        SetCurrentCard(nullptr);
        fs.reset();
        keyvio.reset();
        return true;
    }

    std::string Diagnostics() {
        std::string out = note + "\nerrors:\n" + Joined(testsupport::TakePostedErrors());
        std::ifstream in(folder + "/card.log");
        std::stringstream s;
        s << in.rdbuf();
        return out + "card log:\n" + s.str();
    }

    int Apdus() {
        auto state =
            nlohmann::json::parse(testsupport::CardControl(control, "state"), nullptr, false);
        return state.is_object() ? state.value("apdus", -1) : -1;
    }

    // Writes the starting bytes back where a replacement writes over what it must keep: the
    // directory and the old file's sectors (rewritten in place when the sector count stays).
    // Sectors that were free are not wiped: every run writes other bytes into them (NewData),
    // so what an earlier run left there never passes for this run's file. Then loads the
    // directory afresh.
    bool Restore() {
        const auto& start = GetParam().start;
        const int dirBytes = (4 + 2 * static_cast<int>(start.size()) + 15) / 16 * 16;
        bool ok = keyvio->writeUserZoneBytes(0, 0, image.zones[0].substr(0, dirBytes), sid, false);
        for (const auto& [zone, range] : image.targetSectors) {
            const auto from = static_cast<std::size_t>(range.first * image.bytesPerSector);
            const auto to = static_cast<std::size_t>((range.second + 1) * image.bytesPerSector);
            ok = ok && keyvio->writeUserZoneBytes(
                           zone, static_cast<int32_t>(from),
                           image.zones[static_cast<std::size_t>(zone)].substr(from, to - from), sid,
                           false);
        }
        if (!ok) {
            note = "restoring the starting bytes failed";
            return false;
        }
        fs->discardFAT();
        if (!fs->readFAT(false, sid)) {
            note = "the restored directory did not load";
            return false;
        }
        return true;
    }

    // The replacement's contents for run `run`: the same length every time, other bytes.
    std::string NewData(int run) const {
        std::string d = GetParam().newData;
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<char>('A' + (run + static_cast<int>(i)) % 26);
        return d;
    }

    bool Replace(int run) {
        const Replacement& r = GetParam();
        if (r.newData.empty()) return fs->deleteFATFiles(kTarget, sid, true);
        TFatEntry* written = fs->putCryptoFile(kTarget, -1, NewData(run), sid, r.directoryInside);
        return written != nullptr && (r.directoryInside || fs->writeFAT(sid, true));
    }

    // Reads the directory with every chain checked and tells what the card holds. False, with
    // nothing counted, when the card could not be read at all (see Disturbed).
    bool CheckCard(int run) {
        const std::string newData = NewData(run);
        SCOPED_TRACE("run " + std::to_string(run) +
                     ": pulled after as many commands (0: not pulled)");
        testsupport::TakePostedErrors();
        const bool loaded = fs->readFAT(true, sid);
        const std::vector<std::string> mapping = testsupport::TakePostedErrors();
        if (Disturbed(mapping)) return false;
        EXPECT_TRUE(loaded) << Diagnostics();
        // No broken, looped or cross-linked chain was found (and dropped) by the check.
        EXPECT_EQ(mapping, std::vector<std::string>{});
        auto f = fs->fat();
        if (!loaded || !f) return true;
        std::map<int, int> seen;
        for (const auto& e : f->entries)
            if (e->inUse()) ++seen[e->fileType];
        const std::size_t payload = static_cast<std::size_t>(image.bytesPerSector - 1);
        const auto padded = [&](std::string d) {
            d.resize((d.size() + payload - 1) / payload * payload, '\xFF');
            return d;
        };
        // Every file is read before anything is counted, so that a disturbed read leaves the
        // counts alone.
        std::map<int, std::string> contents;
        int targets = 0;
        bool counted = false;
        for (const auto& s : GetParam().start) targets += s.type == kTarget;
        for (const auto& s : GetParam().start) {
            if (s.type == kGap || seen[s.type] == 0) continue;
            auto file = fs->getCryptoFile(s.type, nullptr, sid, false);
            if (Disturbed(testsupport::TakePostedErrors())) return false;
            EXPECT_TRUE(file) << "type " << s.type << " unreadable";
            if (file) contents[s.type] = file->data;
        }
        for (const auto& s : GetParam().start) {
            if (s.type == kGap) continue;
            if (s.type == kTarget) {
                if (counted) continue;  // several files of kTarget are counted once
                counted = true;
                EXPECT_LE(seen[kTarget], targets);
                if (seen[kTarget] == 0) {
                    ++cleared;
                    continue;
                }
                if (GetParam().newData.empty()) {
                    // Files of a deletion: every one named is whole.
                    auto files = fs->getCryptoFiles(kTarget, sid, false);
                    if (Disturbed(testsupport::TakePostedErrors())) return false;
                    EXPECT_TRUE(files) << "deleted files unreadable";
                    if (!files) return true;
                    EXPECT_EQ(static_cast<int>(files->size()), seen[kTarget]);
                    for (const auto& file : *files) EXPECT_EQ(file->data, padded(s.data));
                    (seen[kTarget] == targets ? keptOld : gotNew)++;
                    continue;
                }
                const bool isOld = contents[kTarget] == padded(s.data);
                const bool isNew = contents[kTarget] == padded(newData);
                EXPECT_TRUE(isOld || isNew) << "mixed contents: " << BytesToHex(contents[kTarget]);
                (isOld ? keptOld : gotNew)++;
            } else {
                SCOPED_TRACE("file of type " + std::to_string(s.type));
                EXPECT_EQ(seen[s.type], 1);
                EXPECT_EQ(contents[s.type], padded(s.data));
            }
        }
        seen.erase(kTarget);
        for (const auto& s : GetParam().start) seen.erase(s.type);
        EXPECT_TRUE(seen.empty()) << "a file of an unknown type appeared";
        return true;
    }

    // The reader is shared with whatever else talks to the machine's one PC/SC service; another
    // client resetting the card ends the card's authentication, and every exchange fails until
    // the card is connected again. Such failures say nothing about the card's contents.
    static bool Disturbed(const std::vector<std::string>& errors) {
        for (const auto& e : errors)
            if (e.find("Card error.") != std::string::npos ||
                e.find("Failed card authentication.") != std::string::npos ||
                e.find("Empty bytes returned") != std::string::npos)
                return true;
        return false;
    }

    // Takes the card out and puts it back.
    bool Reinsert() {
        return testsupport::CardControl(control, "remove") == "ok" && Removed() &&
               testsupport::CardControl(control, "insert") == "ok" && Inserted();
    }

    // The watcher missed the pull (seen once under heavy load): start watching afresh, as the
    // reader-connection timer of the program would, and put the card back in.
    bool Rewatch() {
        connector->Close();
        if (!connector->Init() || connector->NumReaders() < 1) return false;
        connector->SetUseReaderNum(0);
        seenRemovals = removals;
        DropCardFileSystem();
        SetCurrentCard(nullptr);
        fs.reset();
        keyvio.reset();
        return connector->Open() && testsupport::CardControl(control, "insert") == "ok" &&
               Inserted();
    }

    // True when the remove-after knob has pulled the card (or was never armed).
    bool KnobFired() {
        auto state =
            nlohmann::json::parse(testsupport::CardControl(control, "state"), nullptr, false);
        return state.is_object() && state["faults"].value("removeAfter", 0) < 0;
    }

    CardImage image;
    std::unique_ptr<testsupport::SimCardService> pcscd;
    std::string folder, profile, control;
    SimServerProcess server;
    testsupport::CardProcess card;
    std::unique_ptr<TPCSCConnector> connector;
    TWebClient client;
    std::shared_ptr<TKeyvio> keyvio;
    std::shared_ptr<TCardFileSystem> fs;
    std::string sid;
    std::string note;  // the last step of the insertion
    std::atomic<uint32_t> lastPcscError{0};
    std::atomic<int> connects{0}, removals{0};
    int seenConnects = 0, seenRemovals = 0;
    int cleared = 0, keptOld = 0, gotNew = 0;
};

TEST_P(CrashSafety, CardPulledAtEveryCommandOfAReplacement) {
    // Runs spoilt by another client of the reader are repeated, a few times at most.
    int disturbances = 0;
    const auto disturbed = [&] {
        ++disturbances;
        return disturbances <= 5;
    };

    // An undisturbed replacement counts the commands one whole replacement takes.
    ASSERT_TRUE(Inserted()) << Diagnostics();
    while (!CheckCard(0)) ASSERT_TRUE(disturbed() && Reinsert()) << Diagnostics();
    int total = 0;
    for (;;) {
        if (Restore()) {
            const int before = Apdus();
            if (Replace(0)) {
                total = Apdus() - before;
                break;
            }
        }
        ASSERT_TRUE(Disturbed(testsupport::TakePostedErrors()) && disturbed() && Reinsert()) << Diagnostics();
    }
    ASSERT_GT(total, 0);
    ASSERT_TRUE(Reinsert()) << Diagnostics();
    while (!CheckCard(0)) ASSERT_TRUE(disturbed() && Reinsert()) << Diagnostics();
    const bool deletion = GetParam().newData.empty();
    if (deletion)
        ASSERT_EQ(cleared, 1) << "the undisturbed deletion left a file to delete";
    else
        ASSERT_EQ(gotNew, 1) << "the undisturbed replacement did not leave the new file";
    gotNew = 0;
    cleared = 0;

    for (int n = 1; n <= total; ++n) {
        if (!Restore()) {
            ASSERT_TRUE(Disturbed(testsupport::TakePostedErrors()) && disturbed() && Reinsert()) << Diagnostics();
            --n;
            continue;
        }
        ASSERT_EQ(testsupport::CardControl(control, "fault remove-after " + std::to_string(n)),
                  "ok");
        // The card answers n commands and is pulled; the rest of the replacement fails.
        Replace(n);
        if (!KnobFired()) {
            // Something else ended the replacement first; this run did not pull at n.
            ASSERT_EQ(testsupport::CardControl(control, "fault remove-after off"), "ok");
            ASSERT_TRUE(disturbed() && Reinsert()) << Diagnostics();
            --n;
            continue;
        }
        if (!Removed()) {
            // Whatever the card holds now is still checked below, so nothing is skipped.
            ASSERT_TRUE(disturbed() && Rewatch()) << Diagnostics();
        } else {
            ASSERT_EQ(testsupport::CardControl(control, "insert"), "ok");
            ASSERT_TRUE(Inserted()) << Diagnostics();
        }
        while (!CheckCard(n)) ASSERT_TRUE(disturbed() && Reinsert()) << Diagnostics();
        if (HasFailure()) return;
    }
    RecordProperty("commands", total);
    RecordProperty("disturbances", disturbances);
    // Every outcome was seen along the way (for a deletion "new" is some of the files deleted).
    // A file whose directory the caller writes is never cleared on the card: the card holds the
    // old file until that write names the new one.
    EXPECT_GT(keptOld, 0);
    if (GetParam().directoryInside)
        EXPECT_GT(cleared, 0);
    else
        EXPECT_EQ(cleared, 0);
    EXPECT_GT(gotNew, 0);
}

// Three files of two sectors each in a clean directory; the middle one gets replaced.
const std::vector<StartFile> kClean{
    {65, Repeat(100, 'a')}, {kTarget, Repeat(110, 'o')}, {67, Repeat(90, 'c')}};
// Files of kTarget in the first and second 16-byte block of a small card's directory, between
// files that the compaction after their deletion moves to the front, across blocks.
const std::vector<StartFile> kSeveralToDelete{
    {kTarget, Repeat(30, 'x')}, {65, Repeat(30, 'a')}, {67, Repeat(30, 'c')},
    {kTarget, Repeat(30, 'x')}, {68, Repeat(30, 'd')}, {69, Repeat(30, 'e')},
    {70, Repeat(30, 'f')},      {71, Repeat(30, 'g')}, {kTarget, Repeat(30, 'x')},
    {72, Repeat(30, 'h')},      {73, Repeat(30, 'i')}, {74, Repeat(30, 'j')},
    {75, Repeat(30, 'k')},      {76, Repeat(30, 'l')}, {77, Repeat(30, 'm')}};
// A small card whose directory has a gap before the replaced file and more files behind it than
// one encrypted write (16 bytes) of the directory holds.
const std::vector<StartFile> kGapped{{65, Repeat(20, 'a')},      {kGap, ""},
                                     {kTarget, Repeat(50, 'o')}, {67, Repeat(30, 'c')},
                                     {68, Repeat(30, 'd')},      {69, Repeat(30, 'e')},
                                     {70, Repeat(30, 'f')},      {71, Repeat(30, 'g')}};

INSTANTIATE_TEST_SUITE_P(
    Replacements, CrashSafety,
    ::testing::Values(
        Replacement{"NewSectors", 1024, kClean, Repeat(200, 'n'), true},
        Replacement{"GapNewSectors", 128, kGapped, Repeat(80, 'n'), true},
        Replacement{"GapSameSectorCount", 128, kGapped, Repeat(60, 'n'), true},
        Replacement{"DirectoryWrittenByCaller", 1024, kClean, Repeat(120, 'n'), false},
        // The caller's compacted write moves the files behind the gap.
        Replacement{"GapDirectoryWrittenByCaller", 128, kGapped, Repeat(80, 'n'), false},
        Replacement{"DeletionOfSeveralFiles", 128, kSeveralToDelete, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
