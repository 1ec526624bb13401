// Card writes against their minimum, on the real PC/SC stack with the simulated card and server:
// one file replacement through the card file system (putCryptoFile), and a server-prepared card
// transaction of 20 records that writes 4 files, carried out by the transaction thread.
//
//   bench_cardfs
//
// For each: the card commands (the simulated card's APDU trace), the server requests (its
// request log), the card bytes written per zone (the data of every write command, by the zone
// selected when it was sent) and the minimum of each, derived from the card's zones before and
// after (see bench/README.md).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "renewal/AutoRenewal.h"
#include "support/SimCardStack.h"

namespace {

using transtest::json;
using transtest::SimCardStack;
using namespace keyvio;

constexpr uint16_t kReaderPort = 21870;
constexpr int kSectorBytes = 64;  // the standard geometry of a 1024-byte-page card

int HexByte(const std::string& hex, std::size_t at) {
    return std::stoi(hex.substr(2 * at, 2), nullptr, 16);
}

struct Measured {
    int commands = 0, writes = 0, selects = 0, authentications = 0;
    std::map<std::string, int> requests;  // path -> count
    int requestTotal = 0;
    int zone0Bytes = 0, fileZoneBytes = 0;
};

Measured Measure(SimCardStack& stack) {
    Measured m;
    const json trace = json::parse(stack.Control("trace"), nullptr, false);
    int zone = -1;
    for (const auto& t : trace) {
        const std::string c = t.value("command", "");
        ++m.commands;
        if (c.rfind("00B403", 0) == 0 && c.size() == 8) {
            zone = HexByte(c, 3);
            ++m.selects;
        } else if (c.rfind("00B8", 0) == 0 && c.size() > 8) {
            ++m.authentications;
        } else if (c.rfind("00B0", 0) == 0 && c.size() >= 10) {
            ++m.writes;
            (zone == 0 ? m.zone0Bytes : m.fileZoneBytes) += HexByte(c, 4);
        }
    }
    json all = stack.server.Get("/_sim/requests");
    if (all.is_object() && all.contains("requests")) all = all["requests"];
    for (const auto& r : all) {
        ++m.requests[r.value("path", "")];
        ++m.requestTotal;
    }
    return m;
}

// What had to change: the bytes of zone 0 that differ, and the file sectors that differ.
struct Changed {
    int zone0Bytes = 0, sectors = 0, zonesWithSectors = 0;
};
Changed Diff(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    Changed c;
    for (std::size_t z = 0; z < before.size() && z < after.size(); ++z) {
        const std::string &a = before[z], &b = after[z];
        if (z == 0) {
            for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) c.zone0Bytes += a[i] != b[i];
            continue;
        }
        int inZone = 0;
        for (std::size_t s = 0; s + kSectorBytes <= a.size(); s += kSectorBytes)
            inZone += a.compare(s, kSectorBytes, b, s, kSectorBytes) != 0;
        c.sectors += inZone;
        c.zonesWithSectors += inZone > 0;
    }
    return c;
}

// The minimum of replacing `files` files whose old contents take `oldSectors` sectors and whose
// new contents change `c.sectors` sectors, as the card and the flow require (bench/README.md):
//  - each file on its own, in the order that keeps the card consistent when it is pulled: the old
//    file read (new contents identical to the old are not written), the directory entry cleared,
//    the new sectors written, the entry set again;
//  - the directory is written in 16-byte blocks: the block holding the entry, twice;
//  - a read of a sector: one command and one decryption request; a write: the write and its
//    checksum, and one encryption request;
//  - an authentication covers one zone in one access mode, so each change of zone or mode
//    (file zone read, zone 0 write, file zone write, zone 0 write: four per file) takes the zone
//    selection (one command, the server told of it), the key-index request, the two reads of the
//    key's counter and cryptogram, the authentication request and the two stages.
void Report(const char* what, const Measured& m, const Changed& c, int files, int oldSectors,
            int flowRequests) {
    const int switches = 4 * files;
    const int writes = c.sectors + 2 * files;
    const int minCommands = switches * 5 + oldSectors + 2 * writes;
    const int minRequests = switches * 3 + oldSectors + writes + flowRequests;
    const int minZone0 = 2 * 16 * files;
    const int minFileBytes = c.sectors * kSectorBytes;
    std::printf("%s:\n", what);
    std::printf(
        "  card commands  %4d  minimum %4d  ratio %.2f  (writes %d, zone selections %d, "
        "authentication stages %d)\n",
        m.commands, minCommands, double(m.commands) / minCommands, m.writes, m.selects,
        m.authentications);
    std::printf("  requests       %4d  minimum %4d  ratio %.2f  (", m.requestTotal, minRequests,
                double(m.requestTotal) / minRequests);
    bool first = true;
    for (const auto& [path, n] : m.requests) {
        std::printf("%s%s %d", first ? "" : ", ", path.c_str(), n);
        first = false;
    }
    std::printf(")\n");
    std::printf("  zone-0 bytes   %4d  minimum %4d  ratio %.2f\n", m.zone0Bytes, minZone0,
                double(m.zone0Bytes) / minZone0);
    std::printf("  file bytes     %4d  minimum %4d  ratio %.2f  (%d sectors of %d bytes changed)\n",
                m.fileZoneBytes, minFileBytes,
                minFileBytes ? double(m.fileZoneBytes) / minFileBytes : 0.0, c.sectors,
                kSectorBytes);
    std::printf("  card bytes     %4d  minimum %4d  ratio %.2f\n", m.zone0Bytes + m.fileZoneBytes,
                minZone0 + minFileBytes,
                double(m.zone0Bytes + m.fileZoneBytes) / (minZone0 + minFileBytes));
}

std::string Text(std::size_t n, char c) {
    return std::string(n, c);
}

}  // namespace

int main() {
    if (auto why = testsupport::PcscdFixture::CannotRunReason(); !why.empty()) {
        std::fprintf(stderr, "bench_cardfs: cannot run: %s\n", why.c_str());
        return 1;
    }
    InstallAutoRenewal();
    const json files = json::array({{{"type", 3}, {"data", BytesToHex(Text(70, 'A'))}},
                                    {{"type", 66}, {"data", BytesToHex(Text(100, 'B'))}},
                                    {{"type", 12}, {"data", BytesToHex(Text(20, 'C'))}},
                                    {{"type", 67}, {"data", BytesToHex(Text(150, 'D'))}}});
    // The transaction: begin, 17 status records, one put-files record writing 4 files (each
    // replacing the card's file of its type with new contents of the same size), end.
    json records = json::array({json::array({"BT", "Start"})});
    for (int i = 0; i < 17; ++i)
        records.push_back(json::array({"ST", "Step " + std::to_string(i)}));
    records.push_back(json::array({"PF", "Saving"}));
    records.push_back(json::array({"ET", "Done"}));
    json puts = json::array();
    const struct {
        int type;
        std::size_t size;
        char fill;
    } newFiles[] = {{3, 70, 'a'}, {66, 100, 'b'}, {12, 20, 'c'}, {67, 150, 'd'}};
    for (const auto& f : newFiles)
        puts.push_back({{"type", f.type},
                        {"fatIndex", -1},
                        {"statusMessage", "Writing"},
                        {"dataHex", BytesToHex(Text(f.size, f.fill))}});
    const json scenario = {{"transactions", json::array({{{"id", "20"}, {"records", records}}})},
                           {"putFiles", {{"20", puts}}}};

    SimCardStack stack;
    std::string why;
    // Another run on the machine may hold the one PC/SC socket for a while.
    bool started = stack.Start(files, scenario, kReaderPort, why);
    for (int attempt = 0; !started && attempt < 10; ++attempt) {
        stack.Stop();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        started = stack.Start(files, scenario, kReaderPort, why);
    }
    if (!started) {
        std::fprintf(stderr, "bench_cardfs: %s\n", why.c_str());
        stack.Stop();
        return 1;
    }
    int status = 0;
    // As the insertion flow leaves it: the directory read and cached.
    stack.fs->readFAT(false, stack.sid);

    // The simulated card stores its zones once it has been written: a first replacement (not
    // measured) of the 20-byte file gives the image the measured one starts from.
    if (!stack.fs->putCryptoFile(12, -1, Text(20, 'W'), stack.sid, true)) {
        std::fprintf(stderr, "bench_cardfs: the first replacement failed\n");
        status = 1;
    }

    // ---- one file replacement: the file of type 66 (100 bytes, 2 sectors) gets new contents ----
    {
        const auto before = stack.Zones();
        stack.Control("trace clear");
        stack.server.ClearRequests();
        const bool ok = stack.fs->putCryptoFile(66, -1, Text(100, 'R'), stack.sid, true) != nullptr;
        const Measured m = Measure(stack);
        const Changed c = Diff(before, stack.Zones());
        if (!ok) {
            std::fprintf(stderr, "bench_cardfs: the replacement failed\n");
            status = 1;
        }
        Report("file replacement (type 66, 100 bytes, in place)", m, c, 1, 2, 0);
    }

    // ---- a card transaction of 20 records writing 4 files ----
    {
        const auto before = stack.Zones();
        stack.Control("trace clear");
        stack.server.ClearRequests();
        GlobalMessageQueue().clear();
        if (!StartCardTransactionThread("", true, stack.sid)) {
            std::fprintf(stderr, "bench_cardfs: the transaction thread did not start\n");
            status = 1;
        }
        SimCardStack::WaitIdle();
        const Measured m = Measure(stack);
        const Changed c = Diff(before, stack.Zones());
        if (stack.keyvio->lastCompletedTransactionID != "20") {
            std::fprintf(stderr, "bench_cardfs: the transaction did not complete\n");
            status = 1;
        }
        // Requests of the transaction itself: it is fetched, its files are fetched, and the next
        // fetch reports the outcome (the server has no more).
        Report("card transaction (20 records, 4 files written)", m, c, 4, 2 + 2 + 1 + 3, 3);
    }
    stack.Stop();
    GlobalMessageQueue().clear();
    return status;
}
