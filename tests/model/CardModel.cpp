/*
 * Runs cases of card operations against a card stack and checks each outcome against a small model
 * that treats a card as a sorted list of files. Begin comes first, then NewCard for each case, Do
 * for each of its steps, and End last. For a step, CheckedStep works out which sets of files the
 * card may hold, sets the step's fault, lets the program carry out the step, takes the fault back
 * and compares. CheckCard then reads the card again with the program's own reader. Results are
 * strings: empty means no fault, and a leading "harness:" means the test setup failed and not the
 * program. Cases also have a text form, so a failing one can be printed and replayed.
 */
#include "model/CardModel.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include "cardfs/CardWiring.h"
#include "controller/FillCard.h"
#include "renewal/AutoRenewal.h"
#include "support/PostedMessages.h"
#include "support/ScriptedPrompts.h"
#include "transactions/CardTransaction.h"
#include "transactions/TransactionThread.h"

namespace model {

using keyvio::BytesToHex;
using transtest::CardFileImage;
using transtest::SimCardStack;

namespace {

constexpr std::size_t kSector = 32;  // bytes per sector of a 128-byte card: a link byte, 31 data
// A link byte holds the sector number in its low four bits, and only 0 to 3 name a sector here.
constexpr int kSectorsPerZone = 4;

std::string Padded(const std::string& d) {
    return SimCardStack::Padded(d, kSector);
}

std::string Hex2(int v) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

// An empty string gives no parts at all, and a separator at the very end adds no empty part. Two
// separators in a row do give an empty part between them.
std::vector<std::string> Split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) out.push_back(part);
    return out;
}

// Only one to six digits are taken, so std::stoi can neither overflow nor throw, and signs and
// blanks are refused.
std::optional<int> Number(const std::string& s) {
    if (s.empty() || s.size() > 6) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoi(s);
}

// A type must fit in 0 to 254, because a type byte of 0xFF in the directory marks an entry that is
// not in use (see UsedSectors). "5/40" gives type 5 and size 40; "255/40" and "5/0" are refused.
std::optional<StartFile> StartFileFromText(const std::string& s) {
    const auto parts = Split(s, '/');
    if (parts.size() != 2) return std::nullopt;
    const auto type = Number(parts[0]), size = Number(parts[1]);
    if (!type || !size || *type > 254 || *size < 1) return std::nullopt;
    return StartFile{*type, *size};
}

std::string StartFileText(const StartFile& f) {
    return std::to_string(f.type) + "/" + std::to_string(f.size);
}

// Writes the form RecordFromText reads. The args of a PF record are triples of type, size and
// replace flag, so {5, 40, 0, 7, 10, 1} becomes "PF.5/40/new+7/10/rep".
std::string RecordText(const Record& r) {
    std::string t = r.code;
    if (r.code == "RC") return t + "." + r.rc;
    if (r.code == "PF") {
        for (std::size_t i = 0; i + 2 < r.args.size(); i += 3)
            t += std::string(i ? "+" : ".") + std::to_string(r.args[i]) + "/" +
                 std::to_string(r.args[i + 1]) + "/" + (r.args[i + 2] ? "rep" : "new");
        return t;
    }
    if (r.code == "RW")
        return t + "." + std::to_string(r.args[0]) + "/" + std::to_string(r.args[1]);
    if (!r.args.empty()) t += "." + std::to_string(r.args[0]);
    return t;
}

// Undoes RecordText and refuses what it cannot read in full, so a mistyped record stops the whole
// case from being parsed and is not dropped silently.
std::optional<Record> RecordFromText(const std::string& s) {
    const auto dot = s.find('.');
    Record r;
    r.code = s.substr(0, dot);
    const std::string rest = dot == std::string::npos ? "" : s.substr(dot + 1);
    if (r.code == "SD" || r.code == "CC")
        return rest.empty() ? std::optional<Record>(r) : std::nullopt;
    if (r.code == "RC") {
        if (rest != "reset" && rest != "config" && rest != "zone") return std::nullopt;
        r.rc = rest;
        return r;
    }
    if (r.code == "GF" || r.code == "GT" || r.code == "DF" || r.code == "DT") {
        const auto n = Number(rest);
        if (!n) return std::nullopt;
        r.args = {*n};
        return r;
    }
    if (r.code == "RW") {
        const auto f = StartFileFromText(rest);
        if (!f) return std::nullopt;
        r.args = {f->type, f->size};
        return r;
    }
    if (r.code == "PF") {
        for (const std::string& file : Split(rest, '+')) {
            const auto parts = Split(file, '/');
            if (parts.size() != 3 || (parts[2] != "new" && parts[2] != "rep")) return std::nullopt;
            const auto f = StartFileFromText(parts[0] + "/" + parts[1]);
            if (!f) return std::nullopt;
            r.args.insert(r.args.end(), {f->type, f->size, parts[2] == "rep" ? 1 : 0});
        }
        // A PF record must name at least one file: with no text after the code the loop never runs
        // and the record is refused here.
        return r.args.empty() ? std::nullopt : std::optional<Record>(r);
    }
    return std::nullopt;
}

// --- sets of files ---------------------------------------------------------------------------

using File = std::pair<int, std::string>;

// The sets are kept sorted so that == compares them whatever the order of writing, and so that
// std::includes can be used on them. Equal files are kept, so two copies of one file count as two.
FileSet Sorted(FileSet s) {
    std::sort(s.begin(), s.end());
    return s;
}
FileSet With(FileSet s, const File& f) {
    s.push_back(f);
    return Sorted(std::move(s));
}
// Takes out one copy only, and returns the set unchanged when the file is not in it. Erasing keeps
// the order, so no new sort is needed.
FileSet Without(FileSet s, const File& f) {
    const auto at = std::find(s.begin(), s.end(), f);
    if (at != s.end()) s.erase(at);
    return s;
}
// Drops the directory index of each file, so two cards with the same files in different entries
// count as equal.
FileSet OfCard(const std::vector<CardFileImage>& files) {
    FileSet s;
    for (const auto& f : files) s.emplace_back(f.type, f.data);
    return Sorted(std::move(s));
}
// `s` with any choice of the files of `removable` (those for which it holds) taken out.
std::vector<FileSet> AnySubsetRemoved(const FileSet& s, bool (*removable)(const File&, int),
                                      int arg) {
    std::vector<File> candidates;
    for (const File& f : s)
        if (removable(f, arg)) candidates.push_back(f);
    // The number of sets doubles with each candidate; ten of them already give 1024.
    if (candidates.size() > 10) candidates.resize(10);
    std::vector<FileSet> out;
    // The first mask is 0, which leaves `s` whole, and the last has every bit set, which takes out
    // all the candidates. Callers rely on this order when they use back() as the finished
    // deletion.
    for (unsigned mask = 0; mask < (1u << candidates.size()); ++mask) {
        FileSet t = s;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (mask & (1u << i)) t = Without(t, candidates[i]);
        out.push_back(t);
    }
    return out;
}
bool OfType(const File& f, int type) {
    return f.first == type;
}
bool Any(const File&, int) {
    return true;
}

// Three bytes of content are enough to tell files apart in a message, because Data puts the letter
// M and the serial number of the write there.
std::string Describe(const FileSet& s) {
    std::string out = "{";
    for (const File& f : s) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(f.first) + ":" + BytesToHex(f.second.substr(0, 3)) + "(" +
               std::to_string(f.second.size()) + ")";
    }
    return out + "}";
}

void AddUnique(std::vector<FileSet>& list, const FileSet& s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// What a step may leave on the card: exactly one of `done` when it reports success; when it
// reports failure, one of `done` or of `passing` (the card before it, and every state the
// operation passes through on its way).
struct Expectation {
    // Holds more than one set when the model cannot tell which file an operation picks, for
    // example which of two files of one type is replaced. For a fill it is left empty when copies
    // are expected.
    std::vector<FileSet> done;
    std::vector<FileSet> passing;
    std::set<File> seen;  // every file the step may upload: those of any state above
    bool fill = false;    // a fill: done is the card before it plus any copies of `fillFile`
    File fillFile;
    std::optional<std::string> dumpZone0;  // what a card dump must send as zone 0
    std::size_t dumpsBeforeChange = 0;     // the dumps made before a record changed zone 0
};

void See(Expectation& e, const FileSet& s) {
    for (const File& f : s) e.seen.insert(f);
}

// The directory entries of the card's stored zones, in order: the file of each entry in use.
struct Directory {
    std::vector<std::optional<File>> entries;
};

// Byte 0 of zone 0 gives the end of the directory, and entries start at byte 4 with two bytes
// each, a link and a type. With an end of 31 there are (31 - 3) / 2 = 14 entries. A file whose
// index lies outside them is left out.
Directory DirectoryOf(const std::vector<CardFileImage>& files, const std::string& zone0) {
    Directory d;
    const int end = zone0.empty() ? 0 : static_cast<unsigned char>(zone0[0]);
    d.entries.resize(static_cast<std::size_t>(end > 3 ? (end - 3) / 2 : 0));
    for (const auto& f : files)
        if (static_cast<std::size_t>(f.index) < d.entries.size())
            d.entries[static_cast<std::size_t>(f.index)] = File{f.type, f.data};
    return d;
}

// Index of the n-th entry in use (n counted modulo their number); 0 when none is.
int NthInUse(const Directory& d, int n) {
    std::vector<int> used;
    for (std::size_t i = 0; i < d.entries.size(); ++i)
        if (d.entries[i]) used.push_back(static_cast<int>(i));
    if (used.empty()) return 0;
    // With entries 0, 2 and 5 in use, n = 7 gives 7 % 3 = 1 and so entry 2. The modulo lets a
    // record carry any number and still point at a file, whatever the card holds by then.
    return used[static_cast<std::size_t>(n) % used.size()];
}

// The first file of `type` in directory order.
std::optional<File> FirstOfType(const Directory& d, int type) {
    for (const auto& e : d.entries)
        if (e && e->first == type) return e;
    return std::nullopt;
}

// Sectors the chains of zone 0's directory use, as link bytes.
std::set<int> UsedSectors(const std::vector<std::string>& zones) {
    std::set<int> used;
    const std::string& dir = zones[0];
    // Read as unsigned, since a plain char may be negative and would then never equal 0xFF.
    const auto at = [&dir](int i) { return static_cast<unsigned char>(dir[std::size_t(i)]); };
    // Byte 3 is one past the type byte of the last entry written: the raw write in CheckedStep
    // sets it to 6 + 2 * entry. Entries beyond it are not looked at.
    const int last = at(3);
    for (int i = 0; 5 + 2 * i < last && 5 + 2 * i < static_cast<int>(dir.size()); ++i) {
        if (at(5 + 2 * i) == 0xFF) continue;
        int link = at(4 + 2 * i);
        std::set<int> visited;
        // A chain ends at link 0xFF. The visited set also ends one that runs back into itself,
        // which would otherwise loop for ever.
        while (link != 0xFF && visited.insert(link).second) {
            used.insert(link);
            // The high four bits count zones from the one after zone 0, and the low four are the
            // sector. Link 0x23 is zone 3, sector 3, and the next link is the first byte of that
            // sector, at offset 3 * 32 = 96.
            const int zone = (link >> 4) + 1, sector = link & 0x0F;
            if (zone >= 16 || sector >= kSectorsPerZone) break;
            link = static_cast<unsigned char>(
                zones[static_cast<std::size_t>(zone)][static_cast<std::size_t>(sector) * kSector]);
        }
    }
    return used;
}

std::string Short(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += " | ";
        out += l;
    }
    // Keeps a fault to a readable length when many errors were posted.
    if (out.size() > 600) out = out.substr(0, 600) + "...";
    return out;
}

}  // namespace

// A server fault is stored in a step as an index into this list, so changing the order changes
// what a stored number means. The text form is not affected, because it carries the name.
const std::vector<std::string>& ServerFaultPaths() {
    static const std::vector<std::string> paths{
        "/sc/encryptstring", "/sc/decryptstring", "/sc/fullauth", "/sc/setuserzone",
        "/sc/getfile",       "/sc/carddump",      "/sc/putfile",  "/sc/rawcommand"};
    return paths;
}

// --- text form -------------------------------------------------------------------------------

std::string ToText(const Step& s) {
    // The text must stay readable by StepFromText, since a printed case is what gets replayed.
    std::string t;
    switch (s.op) {
        case Op::Put:
            t = "put " + StartFileText(s.file);
            break;
        case Op::Replace:
            t = "replace " + StartFileText(s.file);
            break;
        case Op::Delete:
            t = "delete " + std::to_string(s.file.type);
            break;
        case Op::DeleteAll:
            t = "delete-all " + std::to_string(s.file.type);
            break;
        case Op::Compact:
            t = "compact";
            break;
        case Op::Fill:
            t = "fill";
            break;
        case Op::Transaction:
            t = "trans";
            for (const Record& r : s.records) t += " " + RecordText(r);
            break;
    }
    switch (s.fault.kind) {
        case FaultKind::None:
            break;
        case FaultKind::Refuse:
            t += " ! refuse";
            break;
        case FaultKind::Server:
            // The modulo makes any index from 0 up valid, and substr drops the leading "/sc/". Of
            // the eight paths, 14 gives 14 % 8 = 6 and prints "putfile", which reads back as 6:
            // another number for the same fault.
            t += " ! server " + ServerFaultPaths()[static_cast<std::size_t>(s.fault.arg) %
                                                   ServerFaultPaths().size()]
                                    .substr(4);
            break;
        case FaultKind::Cipher:
            t += " ! cipher";
            break;
        case FaultKind::Pull:
            t += " ! pull " + std::to_string(s.fault.arg);
            break;
    }
    return t;
}

std::string ToText(const std::vector<StartFile>& start) {
    std::string t = "start";
    for (const auto& f : start) t += " " + StartFileText(f);
    return t;
}

std::string ToText(const Case& c) {
    std::string t = ToText(c.start);
    for (const auto& s : c.steps) t += "\n" + ToText(s);
    return t;
}

// Splits the line at " ! " into the operation and its fault, so "put 5/40 ! pull 3" has the body
// "put 5/40" and the fault "pull 3". Extra blanks between the words of the body are skipped.
// Anything not understood in either half refuses the whole step.
std::optional<Step> StepFromText(const std::string& line) {
    std::string body = line, fault;
    if (const auto bang = line.find(" ! "); bang != std::string::npos) {
        body = line.substr(0, bang);
        fault = line.substr(bang + 3);
    }
    std::vector<std::string> w;
    for (const auto& x : Split(body, ' '))
        if (!x.empty()) w.push_back(x);
    if (w.empty()) return std::nullopt;
    Step s;
    const auto startFile = [&]() -> bool {
        if (w.size() != 2) return false;
        const auto f = StartFileFromText(w[1]);
        if (f) s.file = *f;
        return f.has_value();
    };
    const auto type = [&]() -> bool {
        if (w.size() != 2) return false;
        const auto n = Number(w[1]);
        // The size of 1 is only a filler: deletions neither use nor print it.
        if (n) s.file = {*n, 1};
        return n.has_value();
    };
    if (w[0] == "put") {
        s.op = Op::Put;
        if (!startFile()) return std::nullopt;
    } else if (w[0] == "replace") {
        s.op = Op::Replace;
        if (!startFile()) return std::nullopt;
    } else if (w[0] == "delete") {
        s.op = Op::Delete;
        if (!type()) return std::nullopt;
    } else if (w[0] == "delete-all") {
        s.op = Op::DeleteAll;
        if (!type()) return std::nullopt;
    } else if (w[0] == "compact" && w.size() == 1) {
        s.op = Op::Compact;
    } else if (w[0] == "fill" && w.size() == 1) {
        s.op = Op::Fill;
    } else if (w[0] == "trans") {
        s.op = Op::Transaction;
        // A bare "trans" is accepted and gives a transaction with no records between its start and
        // its end.
        for (std::size_t i = 1; i < w.size(); ++i) {
            const auto r = RecordFromText(w[i]);
            if (!r) return std::nullopt;
            s.records.push_back(*r);
        }
    } else {
        return std::nullopt;
    }
    if (!fault.empty()) {
        const auto f = Split(fault, ' ');
        if (f.size() == 1 && f[0] == "refuse") {
            s.fault = {FaultKind::Refuse, 0};
        } else if (f.size() == 1 && f[0] == "cipher") {
            s.fault = {FaultKind::Cipher, 0};
        } else if (f.size() == 2 && f[0] == "pull" && Number(f[1])) {
            s.fault = {FaultKind::Pull, *Number(f[1])};
        } else if (f.size() == 2 && f[0] == "server") {
            const auto& paths = ServerFaultPaths();
            const auto at = std::find(paths.begin(), paths.end(), "/sc/" + f[1]);
            if (at == paths.end()) return std::nullopt;
            // The name is turned back into its place in ServerFaultPaths, the form CheckedStep and
            // ToText work with.
            s.fault = {FaultKind::Server, static_cast<int>(at - paths.begin())};
        } else {
            return std::nullopt;
        }
    }
    return s;
}

// Reads what ToText writes, and also allows notes after '#', blank lines and carriage returns. The
// first line with content must be the "start" line, and "start" alone means an empty card. One bad
// line refuses the whole case, so a replay never runs only part of it.
std::optional<Case> CaseFromText(const std::string& text) {
    Case c;
    bool started = false;
    for (std::string line : Split(text, '\n')) {
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        while (!line.empty() && line.front() == ' ') line.erase(0, 1);
        if (line.empty()) continue;
        if (!started) {
            const auto w = Split(line, ' ');
            if (w.empty() || w[0] != "start") return std::nullopt;
            for (std::size_t i = 1; i < w.size(); ++i) {
                const auto f = StartFileFromText(w[i]);
                if (!f) return std::nullopt;
                c.start.push_back(*f);
            }
            started = true;
            continue;
        }
        const auto s = StepFromText(line);
        if (!s) return std::nullopt;
        c.steps.push_back(*s);
    }
    if (!started) return std::nullopt;
    return c;
}

// --- the runner ------------------------------------------------------------------------------

bool Runner::Begin(uint16_t readerPort, std::string& why) {
    keyvio::InstallAutoRenewal();
    // Owned by the Runner until End deletes it, also when the stack fails to start on the next
    // line.
    prompts_ = new testsupport::ScriptedPrompts({}, testsupport::ScriptedPrompts::kCancel);
    return stack_.Begin(readerPort, why);
}

// The stack is stopped first, while the prompts object still exists. Clearing the pointer makes a
// second call harmless, as deleting a null pointer does nothing.
void Runner::End() {
    stack_.Stop();
    keyvio::SetAutoRenewalScheduler(nullptr);
    delete prompts_;
    prompts_ = nullptr;
}

std::string Runner::Data(int type, int size) {
    // Every file written in a case has bytes of its own, so that a file found on the card tells
    // which write it came from.
    ++serial_;
    // The first four bytes are the mark 'M', the serial number in two bytes and the type, so a
    // file is never shorter than four bytes whatever size was asked for.
    std::string d(static_cast<std::size_t>(std::max(size, 4)), '\0');
    d[0] = 'M';
    d[1] = static_cast<char>(serial_ >> 8);
    d[2] = static_cast<char>(serial_ & 0xFF);
    d[3] = static_cast<char>(type);
    // The rest is a pattern fixed by serial number and position. For serial 1, byte 4 is 31 + 28 =
    // 59. Since nothing here is random, a replay that makes its files in the same order gets the
    // same bytes.
    for (std::size_t i = 4; i < d.size(); ++i)
        d[i] = static_cast<char>((serial_ * 31 + static_cast<int>(i) * 7) & 0xFF);
    return d;
}

std::string Runner::NewCard(const std::vector<StartFile>& start) {
    ++cases;
    if (verbose) std::cout << "model: case " << cases << ": " << ToText(start) << std::endl;
    // Starting the serial numbers afresh gives a case the same file contents each time it is run,
    // whatever ran before it.
    serial_ = 0;
    start_ = start;
    done_.clear();
    json files = json::array();
    held_.clear();
    for (const StartFile& f : start) {
        const std::string d = Data(f.type, f.size);
        files.push_back({{"type", f.type}, {"data", BytesToHex(d)}});
        // The stack is given the plain bytes, but the model keeps the padded ones, because that is
        // the form in which files are read back from the card.
        held_.emplace_back(f.type, Padded(d));
    }
    held_ = Sorted(held_);
    std::string why;
    if (!stack_.NewCard(files, why)) return why;
    // The card stores its zones at its first change: an authentication, made by the first read.
    return CheckCard(held_);
}

// A step is added to done_ before it runs, so after a fault this text ends with the step that
// caused it and can be replayed as it stands.
std::string Runner::CurrentCase() const {
    Case c{start_, done_};
    return ToText(c);
}

// Reads the card back twice: its stored zones (every chain must check out) and, with the
// program's own reader, through a new card object of the same insertion. Both must agree, the
// directory must load, and the files must be `expect` (when given).
std::string Runner::CheckCard(const FileSet& expect) {
    // Throws away messages posted earlier, so that the errors collected below belong to this read
    // alone.
    testsupport::TakePostedMessages();
    // A new object on the same connection starts with no directory or file contents remembered
    // from the step, so what it reports has to come from the card.
    auto fresh = std::make_shared<keyvio::TKeyvio>(stack_.connector->ConnectionNumber());
    keyvio::TKeyvioZoneIO io(*fresh);
    keyvio::TCardFileSystem fs(io);
    // The card layer asks the directory loader for the geometry of a card's file zones; the
    // program's loader knows only the current card object, so for this read it answers from the
    // new object's own directory (as the loader does for the current one).
    keyvio::SetDirectoryLoader(
        [&](keyvio::TKeyvio& card,
            const std::string& sessionID) -> std::optional<keyvio::DirectoryGeometry> {
            if (&card != fresh.get()) return std::nullopt;
            if (!fs.fat()) fs.readFAT(false, sessionID);
            const std::shared_ptr<keyvio::TFat> f = fs.fat();
            if (!f) return std::nullopt;
            return keyvio::DirectoryGeometry{f->bytesPerSector, f->maxZones, f->sectorsPerZone};
        });
    // Puts the program's own loader back on every way out of this function. The loader set above
    // refers to `fresh` and `fs`, which end with this call; declared after them, this object is
    // destroyed before they are.
    struct Reinstall {
        ~Reinstall() { keyvio::InstallDirectoryLoader(); }
    } reinstall;
    std::vector<CardFileImage> read;
    std::string fault;
    if (!fs.readFAT(false, stack_.sid) || !fs.fat()) {
        fault = "the program cannot read the card's directory";
    } else {
        const std::shared_ptr<keyvio::TFat> fat = fs.fat();
        // Stops at the first file that cannot be read, as one fault is enough to fail the check.
        for (std::size_t i = 0; i < fat->entries.size() && fault.empty(); ++i) {
            keyvio::TFatEntry* e = fat->entries[i].get();
            if (!e->inUse()) continue;
            const auto file = fs.getCryptoFile(e->fileType, e, stack_.sid, false);
            if (!file)
                fault = "the program cannot read the file of entry " + std::to_string(i);
            else
                read.push_back({static_cast<int>(i), e->fileType, file->data});
        }
    }
    const std::vector<std::string> errors =
        testsupport::ErrorTexts(testsupport::TakePostedMessages());
    std::vector<std::string> chainFaults;
    // The second view of the card comes from the stack and not from the program's reader, so a
    // mistake in that reader cannot hide itself.
    const std::vector<CardFileImage> stored = stack_.FilesOnCard(&chainFaults);
    if (stack_.Zones().size() < 16)
        return "harness: the card has not stored its zones" + (fault.empty() ? "" : "; " + fault) +
               (errors.empty() ? "" : ": " + Short(errors));
    // Broken chains are reported ahead of a reading fault, since the reading fault may be just a
    // result of them.
    if (!chainFaults.empty()) return "the card's chains are broken: " + Short(chainFaults);
    // Errors posted during a read that otherwise worked still count as a fault.
    if (fault.empty() && !errors.empty()) fault = "reading the card posted errors";
    if (fault.empty()) {
        std::vector<std::string> diff;
        if (read.size() != stored.size())
            diff.push_back("the program reads " + std::to_string(read.size()) +
                           " files, the card holds " + std::to_string(stored.size()));
        // Compares entry by entry over the shorter list only; a difference in length has already
        // been noted above.
        for (std::size_t i = 0; i < std::min(read.size(), stored.size()); ++i)
            if (read[i].index != stored[i].index || read[i].type != stored[i].type ||
                read[i].data != stored[i].data)
                diff.push_back("entry " + std::to_string(stored[i].index) + " reads otherwise");
        if (!diff.empty()) fault = Short(diff);
    }
    if (!fault.empty()) return fault + (errors.empty() ? "" : ": " + Short(errors));
    const FileSet now = OfCard(stored);
    if (now != expect) return "the card holds " + Describe(now) + ", the model " + Describe(expect);
    // Reached only when both readings and the model agree, so a failed check leaves the last
    // agreed state in place.
    held_ = now;
    return "";
}

// Stops at the first fault, because later steps would start from a card already known to be wrong.
// Steps are counted from 1 in the message.
std::string Runner::Replay(const Case& c) {
    if (std::string why = NewCard(c.start); !why.empty()) return "start: " + why;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
        if (std::string why = Do(c.steps[i]); !why.empty())
            return "step " + std::to_string(i + 1) + " (" + ToText(c.steps[i]) + "): " + why;
    return "";
}

// Runs one step and decides whether its fault is to be reported. A fault that is passed over is
// counted and returned as empty, and the case goes on: the next step takes its starting state from
// the card itself and so does not inherit the difference.
std::string Runner::Do(const Step& step) {
    const std::string fault = CheckedStep(step);
    if (verbose)
        std::cout << "model:   " << ToText(step) << (fault.empty() ? "" : "  -> " + fault)
                  << std::endl;
    // Harness faults go out before the filters below, so they can never be ignored by a matching
    // text.
    if (fault.empty() || fault.rfind("harness:", 0) == 0) return fault;
    bool pass = std::any_of(ignored.begin(), ignored.end(), [&](const std::string& text) {
        return fault.find(text) != std::string::npos;
    });
    // With `only` set, a fault that does not contain that text is passed over, even when nothing
    // in `ignored` names it.
    if (!only.empty() && fault.find(only) == std::string::npos) pass = true;
    if (!pass) return fault;
    ++ignoredFaults;
    return "";
}

// Works in four stages: read the card and build the Expectation, set the fault and run the step,
// take the fault back, then judge what the server was sent and what the card holds. The order
// matters, since the expectation needs the card as it was before the step, and the final reading
// must not meet the fault.
std::string Runner::CheckedStep(const Step& step) {
    ++steps;
    // Recorded before the step runs, so CurrentCase includes a step that fails.
    done_.push_back(step);
    const std::vector<CardFileImage> preFiles = stack_.FilesOnCard();
    std::vector<std::string> zones = stack_.Zones();
    if (zones.size() < 16) return "harness: the card has not stored its zones";
    const FileSet pre = OfCard(preFiles);
    const Directory dir = DirectoryOf(preFiles, zones[0]);

    Expectation e;
    // A step that reports failure may have left the card untouched, so the state before it is
    // allowed from the start.
    AddUnique(e.passing, pre);
    See(e, pre);
    json force = json::array();
    // Uses the same modulo as ToText, so the printed fault is the one that was set.
    if (step.fault.kind == FaultKind::Server)
        force.push_back({{"path", ServerFaultPaths()[static_cast<std::size_t>(step.fault.arg) %
                                                     ServerFaultPaths().size()]},
                         {"kind", "status"},
                         {"status", 503},
                         {"times", 1}});
    if (step.fault.kind == FaultKind::Cipher)
        force.push_back({{"path", "/sc/encryptstring"},
                         {"kind", "garbage"},
                         {"garbageBytes", 40},
                         {"times", 1}});
    json scenario = {{"force", force}};
    std::string data;
    std::string transactionID;

    switch (step.op) {
        case Op::Put: {
            data = Data(step.file.type, step.file.size);
            const File f{step.file.type, Padded(data)};
            e.done = {With(pre, f)};
            break;
        }
        case Op::Replace: {
            data = Data(step.file.type, step.file.size);
            const File f{step.file.type, Padded(data)};
            // Only the first file of the type in directory order is replaced; others of the same
            // type must stay. With none to replace, the file is expected as a new one.
            if (const auto old = FirstOfType(dir, step.file.type)) {
                e.done = {With(Without(pre, *old), f)};
                AddUnique(e.passing, Without(pre, *old));  // the entry is emptied first
            } else {
                e.done = {With(pre, f)};
            }
            break;
        }
        // With no file of the type on the card, success is accepted only if nothing changed.
        case Op::Delete:
            if (const auto old = FirstOfType(dir, step.file.type))
                e.done = {Without(pre, *old)};
            else
                e.done = {pre};
            break;
        case Op::DeleteAll:
            e.done = {AnySubsetRemoved(pre, &OfType, step.file.type).back()};
            // The files go one after another, so a failure may leave any part of them behind.
            for (const auto& s : AnySubsetRemoved(pre, &OfType, step.file.type))
                AddUnique(e.passing, s);
            break;
        case Op::Compact:
            // Files may change places but none may come or go. Sets carry no places, so the state
            // before the step is also the one expected after it.
            e.done = {pre};
            break;
        case Op::Fill:
            e.fill = true;
            // A fill copies the file of the first entry. Without one there is nothing to copy, and
            // the card must stay as it is. Otherwise `done` is left empty on purpose: the final
            // check takes that as the sign to count copies.
            if (dir.entries.empty() || !dir.entries[0]) {
                e.done = {pre};
            } else {
                e.fillFile = *dir.entries[0];
                e.done = {};
            }
            break;
        case Op::Transaction: {
            // The number goes up with each transaction and is not reset by NewCard, so the
            // completed id compared at the end cannot be left over from an earlier one.
            transactionID = "M" + std::to_string(++transaction_);
            json records = json::array({json::array({"BT", "Start"})});
            json putFiles = json::array();
            // Each record maps every state in this list to the states that can follow from it, and
            // the list left after the last record becomes `done`.
            std::vector<FileSet> states{pre};  // where the card may stand after the records so far
            Directory exact = dir;             // the card's directory while it is known exactly
            // Becomes false at the first DT, CC or PF record and stays so. From then on `exact` is
            // no longer updated, RW records are skipped and a DF may have removed any file.
            bool known = true;
            bool rawPlannable = true;  // the directory bytes of `zones` are still the card's
            bool zone0Changed = false;
            for (const Record& r : step.records) {
                std::vector<FileSet> next;
                const auto pass = [&](const std::vector<FileSet>& list) {
                    for (const auto& s : list) {
                        AddUnique(e.passing, s);
                        See(e, s);
                    }
                };
                // Reading changes nothing on the card, so this record and the ones like it go
                // straight on and leave the states alone.
                if (r.code == "GF") {
                    records.push_back(json::array({"GF", NthInUse(exact, r.args[0]), "Reading"}));
                    continue;
                }
                if (r.code == "GT") {
                    records.push_back(json::array({"GT", std::to_string(r.args[0]), "Reading"}));
                    continue;
                }
                if (r.code == "SD") {
                    records.push_back(json::array({"SD", "Dump"}));
                    // Only dumps ahead of the first change to zone 0 have a known content. For two
                    // SD records, a DF and another SD, the first two dumps are checked and the
                    // third is not.
                    if (!zone0Changed) {
                        e.dumpZone0 = zones[0];
                        ++e.dumpsBeforeChange;
                    }
                    continue;
                }
                if (r.code == "RC") {
                    if (r.rc == "reset")
                        records.push_back(json::array({"RC", "00B80000", "", "Raw"}));
                    if (r.rc == "config")
                        records.push_back(json::array({"RC", "00B6000010", "", "Raw"}));
                    // Two commands, as the zone has to be selected before it is read. The last
                    // byte of 00B403 is the zone, as in the raw writes below.
                    if (r.rc == "zone") {
                        records.push_back(json::array({"RC", "00B40300", "", "Raw"}));
                        records.push_back(json::array({"RC", "00B2000010", "", "Raw"}));
                    }
                    continue;
                }
                if (r.code == "RW") {
                    // Planned on the card's zones as they stand (with the raw writes before it):
                    // only while nothing else in the transaction has changed the directory.
                    if (!known || !rawPlannable) continue;
                    const std::set<int> used = UsedSectors(zones);
                    int link = -1;
                    // Takes the lowest free sector. With links 0x00 to 0x03 in use, the first free
                    // one is 0x10, which is sector 0 of zone 2.
                    for (int z = 0; z < 15 && link < 0; ++z)
                        for (int s = 0; s < kSectorsPerZone && link < 0; ++s)
                            if (!used.count((z << 4) | s)) link = (z << 4) | s;
                    int entry = -1;
                    std::string& d0 = zones[0];
                    const int last = static_cast<unsigned char>(d0[3]);
                    for (std::size_t i = 0; i < exact.entries.size() && entry < 0; ++i)
                        if (!exact.entries[i]) entry = static_cast<int>(i);
                    // With no free sector or no free entry the record is left out altogether, both
                    // from the transaction and from the model.
                    if (link < 0 || entry < 0) continue;
                    // At most 31 bytes, so that the file fits in one sector beside its link byte
                    // and needs no chain.
                    const std::string bytes = Data(r.args[0], std::min(r.args[1], 31));
                    const std::string payload = Padded(bytes);
                    // The link 0xFF marks this sector as the last of its chain.
                    const std::string sector = std::string(1, '\xFF') + payload;
                    const int zone = (link >> 4) + 1,
                              at = (link & 0x0F) * static_cast<int>(kSector);
                    // The local copy of the zones is changed too, so a later RW in the same
                    // transaction sees this sector and entry as taken.
                    zones[static_cast<std::size_t>(zone)].replace(static_cast<std::size_t>(at),
                                                                  kSector, sector);
                    d0[static_cast<std::size_t>(4 + 2 * entry)] = static_cast<char>(link);
                    d0[static_cast<std::size_t>(5 + 2 * entry)] = static_cast<char>(r.args[0]);
                    // The mark only ever grows: filling a gap at entry 2 needs 6 + 4 = 10, but an
                    // entry further on may already have set it higher.
                    d0[3] = static_cast<char>(std::max(last, 6 + 2 * entry));
                    // The file's sector is written before the directory names it. If the
                    // transaction stops in between, no entry points at the new sector and the card
                    // still holds its former files.
                    records.push_back(json::array({"RC", "00B403" + Hex2(zone), "", "Raw"}));
                    records.push_back(
                        json::array({"RC", "80B000" + Hex2(at), BytesToHex(sector), "Raw"}));
                    records.push_back(json::array({"RC", "00B40300", "", "Raw"}));
                    // Writes zone 0 from its first byte up to and including the new entry's type
                    // byte. For entry 2 that is 10 bytes, 0 to 9.
                    records.push_back(
                        json::array({"RC", "80B00000",
                                     BytesToHex(d0.substr(0, std::size_t(6 + 2 * entry))), "Raw"}));
                    const File f{r.args[0], payload};
                    exact.entries[static_cast<std::size_t>(entry)] = f;
                    for (const auto& s : states) next.push_back(With(s, f));
                    zone0Changed = true;
                } else if (r.code == "DF") {
                    const int index = NthInUse(exact, r.args[0]);
                    records.push_back(json::array({"DF", index, "Deleting"}));
                    if (known) {
                        const auto& old = static_cast<std::size_t>(index) < exact.entries.size()
                                              ? exact.entries[static_cast<std::size_t>(index)]
                                              : std::nullopt;
                        for (const auto& s : states) next.push_back(old ? Without(s, *old) : s);
                        if (old) {
                            // The deletion's directory write is compacted: the files left move
                            // to the front, in their order.
                            exact.entries[static_cast<std::size_t>(index)].reset();
                            std::vector<std::optional<File>> compacted;
                            for (const auto& entry : exact.entries)
                                if (entry) compacted.push_back(entry);
                            // Empty entries fill the list up to its former length. Deleting entry
                            // 1 of {A, B, empty, C} leaves {A, C, empty, empty}, so a later record
                            // that counts entries points at the right file.
                            compacted.resize(exact.entries.size());
                            exact.entries = std::move(compacted);
                        }
                    } else {
                        // Which file the index names is no longer known, so each state may stay as
                        // it is or lose any one of its files.
                        for (const auto& s : states) {
                            next.push_back(s);
                            for (const File& f : s) AddUnique(next, Without(s, f));
                        }
                    }
                    zone0Changed = true;
                    rawPlannable = false;  // the entries' places on the card moved
                } else if (r.code == "DT") {
                    records.push_back(json::array({"DT", r.args[0], "Deleting"}));
                    for (const auto& s : states) {
                        const auto subsets = AnySubsetRemoved(s, &OfType, r.args[0]);
                        // A deletion cut short may have removed any part of the files, so all
                        // those states are allowed on failure; only the full deletion is carried
                        // on to the next record.
                        pass(subsets);
                        next.push_back(subsets.back());
                    }
                    known = false;
                    zone0Changed = true;
                } else if (r.code == "CC") {
                    records.push_back(json::array({"CC", "Clear"}));
                    for (const auto& s : states) {
                        // Clearing takes files of any type, and so may stop with any selection of
                        // them still there.
                        const auto subsets = AnySubsetRemoved(s, &Any, 0);
                        pass(subsets);
                        next.push_back(FileSet{});
                    }
                    known = false;
                    zone0Changed = true;
                } else if (r.code == "PF") {
                    records.push_back(json::array({"PF", "Saving"}));
                    // Every PF record of a transaction writes the transaction's one list.
                    std::vector<File> written;
                    std::vector<bool> replace;
                    // Only the first PF record fills the list. A later one writes the same files
                    // again and its own arguments are not used, so a file marked "new" is then
                    // expected twice.
                    if (putFiles.empty()) {
                        for (std::size_t i = 0; i + 2 < r.args.size(); i += 3) {
                            const std::string d = Data(r.args[i], r.args[i + 1]);
                            putFiles.push_back({{"type", r.args[i]},
                                                {"fatIndex", r.args[i + 2] ? -1 : -2},
                                                {"statusMessage", "Saving"},
                                                {"dataHex", BytesToHex(d)}});
                        }
                    }
                    for (const auto& p : putFiles) {
                        written.emplace_back(
                            p["type"].get<int>(),
                            Padded(*keyvio::HexToBytes(p["dataHex"].get<std::string>())));
                        replace.push_back(p["fatIndex"].get<int>() == -1);
                    }
                    next = states;
                    // Files are written one at a time, and the state after each is allowed when
                    // the transaction fails part of the way.
                    for (std::size_t i = 0; i < written.size(); ++i) {
                        std::vector<FileSet> after;
                        for (const auto& s : next) {
                            std::vector<File> olds;
                            if (replace[i])
                                for (const File& f : s)
                                    if (f.first == written[i].first) olds.push_back(f);
                            if (olds.empty()) {
                                after.push_back(With(s, written[i]));
                            } else {
                                // The first of the type in directory order: not known here
                                // once the directory has moved, so any of them.
                                for (const File& o : olds) {
                                    pass({Without(s, o)});
                                    // Each candidate gives a state of its own. Replacing type 5 by
                                    // C in {A, B}, both of type 5, leads to {B, C} and {A, C}.
                                    AddUnique(after, With(Without(s, o), written[i]));
                                }
                            }
                        }
                        pass(after);
                        next = after;
                    }
                    known = false;
                    zone0Changed = true;
                } else {
                    continue;
                }
                pass(next);
                states = next;
            }
            records.push_back(json::array({"ET", "Done"}));
            e.done = states;
            scenario["transactions"] = json::array({{{"id", transactionID}, {"records", records}}});
            if (!putFiles.empty()) scenario["putFiles"] = {{transactionID, putFiles}};
            break;
        }
    }
    // A step may finish its work and still report failure, for instance when a fault strikes after
    // the last write, so finished states are allowed for failed steps as well.
    for (const auto& s : e.done) {
        AddUnique(e.passing, s);
        See(e, s);
    }

    // The fault, the step, the fault taken back.
    const json before = stack_.State();
    // The counts mark where this step's own entries begin in the server's lists, so entries from
    // earlier steps are not judged again.
    const std::size_t uploadsBefore = before.value("uploads", json::array()).size();
    const std::size_t dumpsBefore = before.value("cardDumps", json::array()).size();
    const std::size_t refusalsBefore = before.value("refusals", json::array()).size();
    if (!stack_.server.SetScenario(scenario)) return "harness: scenario not taken";
    if (step.fault.kind == FaultKind::Refuse && stack_.Control("fault status 00B0 6982") != "ok")
        return "harness: refusal not set";
    if (step.fault.kind == FaultKind::Pull &&
        stack_.Control("fault remove-after " + std::to_string(step.fault.arg)) != "ok")
        return "harness: pull not set";
    // Cleared just before the step, so that the errors collected after it are the step's own.
    testsupport::TakePostedMessages();
    bool reported = false;
    const std::string sid = stack_.sid;
    switch (step.op) {
        case Op::Put:
            reported = stack_.fs->putCryptoFile(step.file.type, -2, data, sid, true) != nullptr;
            break;
        case Op::Replace:
            reported = stack_.fs->putCryptoFile(step.file.type, -1, data, sid, true) != nullptr;
            break;
        case Op::Delete:
            reported = stack_.fs->deleteFATFile(step.file.type, sid, true);
            break;
        case Op::DeleteAll:
            reported = stack_.fs->deleteFATFiles(step.file.type, sid, true);
            break;
        case Op::Compact:
            // writeFAT is given no directory, so one must be loaded first; it is read here only if
            // the file system does not hold one yet.
            if (!stack_.fs->fat()) stack_.fs->readFAT(true, sid);
            reported = stack_.fs->writeFAT(sid, true);
            break;
        case Op::Fill: {
            keyvio::fillCard();
            const auto posted = testsupport::TakePostedMessages();
            // Nothing is taken back from fillCard, so its status message is the only sign of
            // success.
            reported = testsupport::HasStatus(posted, "Filled Card.");
            break;
        }
        case Op::Transaction: {
            // Held here so that the completed id is read from the card object the thread was
            // started with, even if the stack's own pointer changes meanwhile.
            const std::shared_ptr<keyvio::TKeyvio> card = stack_.keyvio;
            if (!keyvio::StartCardTransactionThread("", true, sid))
                return "harness: the transaction thread did not start";
            // The work is done on another thread; its result may be looked at only once that has
            // come to rest.
            ModelStack::WaitIdle();
            reported = card->lastCompletedTransactionID == transactionID;
            break;
        }
    }
    const std::vector<std::string> stepErrors =
        testsupport::ErrorTexts(testsupport::TakePostedMessages());
    // All kinds of fault are cleared whichever one was set, before the card is read back.
    // Otherwise the checks below could run into the fault and blame the step.
    stack_.Control("fault status clear");
    stack_.Control("fault remove-after off");
    stack_.server.SetScenario(json::object());
    bool pulled = false;
    // The step may end before the set count is reached, and then the card is still in the reader
    // and nothing has to be recovered.
    if (step.fault.kind == FaultKind::Pull && !stack_.CardInReader()) {
        pulled = true;
        std::string why;
        if (!stack_.AfterPull(why)) return "harness: " + why;
    }
    const std::string how = std::string(reported ? "reported done" : "reported failed") +
                            (pulled ? ", card pulled" : "") +
                            (stepErrors.empty() ? "" : " [" + Short(stepErrors) + "]");

    // What the server was sent during the step.
    const json after = stack_.State();
    const json uploads = after.value("uploads", json::array());
    for (std::size_t i = uploadsBefore; i < uploads.size(); ++i)
        for (const auto& f : uploads[i].value("files", json::array())) {
            const auto bytes = keyvio::HexToBytes(f.value("hex", ""));
            const File up{f.value("type", -1), bytes ? *bytes : ""};
            // Checked whether the step reported success or not: a file sent to the server must
            // belong to some state the step could pass through, byte for byte and in its padded
            // form.
            if (!e.seen.count(up))
                return "the server was sent a file of type " + std::to_string(up.first) + " (" +
                       BytesToHex(up.second.substr(0, 8)) + "...) the card never held; " + how;
        }
    const json dumps = after.value("cardDumps", json::array());
    if (e.dumpZone0)
        for (std::size_t i = dumpsBefore; i < dumps.size() && i < dumpsBefore + e.dumpsBeforeChange;
             ++i)
            if (dumps[i].value("fat", "") != BytesToHex(*e.dumpZone0))
                return "the card dump sent a zone 0 that is not the card's: " +
                       dumps[i].value("fat", "").substr(0, 16) + "... for " +
                       BytesToHex(e.dumpZone0->substr(0, 8)) + "...; " + how;
    const json refusals = after.value("refusals", json::array());
    // Counts as a fault even when the step reported success and the card ends up right.
    if (refusals.size() > refusalsBefore)
        return "the server refused a request: " + refusals.back().dump() + "; " + how;

    // What the card holds now.
    std::vector<std::string> chainFaults;
    const std::vector<CardFileImage> postFiles = stack_.FilesOnCard(&chainFaults);
    // Comes before the comparison of files, since contents gathered along broken chains say
    // nothing reliable.
    if (!chainFaults.empty())
        return "the card's chains are broken: " + Short(chainFaults) + "; " + how;
    const FileSet post = OfCard(postFiles);
    bool fits = false;
    if (e.fill && !e.done.empty()) {
        fits = std::find(e.done.begin(), e.done.end(), post) != e.done.end();
    } else if (e.fill) {
        // Done: the card before it and copies of its first file in other entries.
        FileSet rest = post;
        // Takes one match out of `rest` for each file held before, which leaves only what the fill
        // added. If a file is missing the loop stops, and the sizes below no longer add up: from
        // {A, B} to {A, A, A}, one A is taken, B is not found, and 3 is not 2 + 2.
        for (const File& f : pre) {
            const auto at = std::find(rest.begin(), rest.end(), f);
            if (at == rest.end()) break;
            rest.erase(at);
        }
        const bool onlyCopies =
            post.size() == pre.size() + rest.size() &&
            std::all_of(rest.begin(), rest.end(), [&](const File& f) { return f == e.fillFile; });
        // A fill that reports failure must leave the card exactly as it was; copies already made
        // are not accepted.
        fits = reported ? onlyCopies : post == pre;
    } else {
        // Success is held to the finished states, while failure may also stop at any state on the
        // way.
        const auto& allowed = reported ? e.done : e.passing;
        fits = std::find(allowed.begin(), allowed.end(), post) != allowed.end();
    }
    if (!fits) {
        // What went wrong, in one word: files missing from every allowed state ("lost"), a file
        // none of them holds (another file's bytes, or garbage: "overwritten"), or more files
        // than any of them ("extra").
        const auto& allowed = reported && !e.fill ? e.done : e.passing;
        std::string kind = "[overwritten]";
        if (std::all_of(post.begin(), post.end(), [&](const File& f) { return e.seen.count(f); })) {
            // All the files are known ones here, so only their number can be wrong. If some
            // allowed set contains the whole card, files are missing: {A} against {A, B} is
            // "lost", while {A, B, B} is "extra". std::includes needs both sides sorted.
            const bool lost = std::any_of(allowed.begin(), allowed.end(), [&](const FileSet& a) {
                return std::includes(a.begin(), a.end(), post.begin(), post.end());
            });
            kind = lost ? "[lost]" : "[extra]";
        }
        std::string want;
        for (const auto& s : (reported ? e.done : e.passing)) want += " " + Describe(s);
        return kind + " the card holds " + Describe(post) + " after a step " + how +
               "; allowed:" + want;
    }
    // The contents are already accepted at this point. This last check makes sure the program
    // itself, reading through a new card object, finds the same files.
    if (std::string why = CheckCard(post); !why.empty()) return why + "; the step was " + how;
    return "";
}

}  // namespace model
