// What a real card server refuses: one check per endpoint, found through a table. A check sees
// what a real server can see: the forms, the card it issued (its identity, keys and counters, and
// the files it wrote, read from the card profile) and the transactions it handed out; it never
// holds a request against the card's live directory, which only the client reads.
#include <cmath>
#include <map>

#include "common/CardFiles.h"
#include "common/SimCrypto.h"
#include "server/ServerState.h"

namespace sim::server {

namespace {

using Impl = SimServer::Impl;
using Check = std::string (Impl::*)(const Call&);

// A check returns an empty string to accept a request and otherwise the reason for refusing it;
// most helpers below follow the same rule. An entry written with the function alone leaves sidOnly
// false.
struct CheckEntry {
    Check check;
    bool sidOnly = false;  // a session's request: the query is the SID alone (the client
                           // appends it to a bare URL)
};

// Keyed by method and endpoint ("POST /sc/putfile"). A request with another method is left to
// the routing (405).
const std::map<std::string, CheckEntry>& CardServerChecks() {
    // Built on the first call and read-only afterwards. The entries without the flag look at the
    // query in their own check, and StrictCheck does not test the session's standing for them.
    static const std::map<std::string, CheckEntry> checks{
        {"GET /sc/failoverlist", {&Impl::CheckFailOverList}},
        {"GET /sc/cardinfo", {&Impl::CheckSidOnly}},
        {"GET /sc/checksession", {&Impl::CheckSidOnly}},
        {"GET /sc/raiseerror", {&Impl::CheckRaiseError}},
        {"POST /sc/diag/", {&Impl::CheckStatusLog}},
        {"POST /sc/startsession", {&Impl::CheckStartSession}},
        {"POST /sc/getfile", {&Impl::CheckUpload}},
        {"POST /sc/authinfo", {&Impl::CheckAuthInfo, true}},
        {"POST /sc/keyindex", {&Impl::CheckKeyIndex, true}},
        {"POST /sc/fullauth", {&Impl::CheckFullAuth, true}},
        {"POST /sc/setuserzone", {&Impl::CheckSetUserZone, true}},
        {"POST /sc/decryptstring", {&Impl::CheckDecrypt, true}},
        {"POST /sc/encryptstring", {&Impl::CheckEncrypt, true}},
        {"POST /sc/uploadfat", {&Impl::CheckUploadFat, true}},
        {"POST /sc/cardtransaction", {&Impl::CheckCardTransaction, true}},
        {"POST /sc/putfile", {&Impl::CheckPutFile, true}},
        {"POST /sc/carddump", {&Impl::CheckCardDump, true}},
        {"POST /sc/rawcommand", {&Impl::CheckRawCommand, true}},
        {"POST /sc/arkey", {&Impl::CheckArKey, true}},
        {"POST /sc/autorenew", {&Impl::CheckAutoRenew, true}},
    };
    return checks;
}

// The endpoints of an outside authentication server, after "/ext/<name>" (all POST).
const std::map<std::string, Check>& OutsideChecks() {
    static const std::map<std::string, Check> checks{
        {"/scStartSession", &Impl::CheckOutsideStartSession},
        {"/cauCardAuth", &Impl::CheckOutsideAuthStatus},
        {"/sc/fullauth", &Impl::CheckOutsideFullAuth},
    };
    return checks;
}

std::string SidOnly(const Fields& query) {
    if (query.size() == 1 && query[0].first == "SID" && !query[0].second.empty()) return {};
    return "expected the query SID alone, got " + FieldNames(query);
}

std::string NoQuery(const Fields& query) {
    return query.empty() ? std::string() : "expected no query, got " + FieldNames(query);
}

std::string NotTheCard(const CardProfile& card) {
    return "CardSN must be the inserted card's serial number " + SerialAsRead(card);
}

// CardSN, CardIssuerCode and CardCMCCode as the inserted card gives them.
std::string CardIdentity(const Fields& form, const CardProfile& card) {
    std::string sn = SerialAsRead(card);
    if (FieldValue(form, "CardSN") != sn)
        return NotTheCard(card) + " (got " + FieldValue(form, "CardSN") + ")";
    if (FieldValue(form, "CardIssuerCode") != ToHex(card.issuer))
        return "CardIssuerCode must be the card's 16 issuer bytes in upper-case hex";
    if (FieldValue(form, "CardCMCCode") != ToHex(card.cmc))
        return "CardCMCCode must be the card's 2 CMC bytes in upper-case hex";
    return {};
}

// The program's version: the one given at start, or else three decimal numbers.
std::string VersionProblem(const std::string& v, const std::string& expected) {
    if (!expected.empty()) return v == expected ? "" : "CardUtilVersion must be " + expected;
    int parts = 1;
    bool fine = !v.empty() && v.front() != '.' && v.back() != '.';
    for (std::size_t i = 0; fine && i < v.size(); ++i) {
        if (v[i] == '.')
            fine = v[i - 1] != '.' && ++parts <= 3;
        else
            fine = v[i] >= '0' && v[i] <= '9';
    }
    return fine && parts == 3 ? "" : "CardUtilVersion must be three decimal numbers, as 1.2.3";
}

// A day number (days since 30 December 1899) with "." as separator, close to now.
std::string DayNumberProblem(const std::string& t) {
    std::size_t dot = t.find('.');
    // Without a dot, substr takes the whole text, so 45000 is accepted as well as 45000.25;
    // "45000." is refused for its empty fraction.
    std::string whole = t.substr(0, dot), frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    bool digits = !whole.empty() && (dot == std::string::npos || !frac.empty());
    for (char c : whole + frac) digits = digits && c >= '0' && c <= '9';
    if (!digits) return "Time must be a day number with \".\" as decimal separator";
    double now = std::stod(DayNumber(true));
    // Up to two days either way pass, so the clocks and time zones of client and server need not
    // agree.
    if (std::abs(std::stod(t) - now) > 2) return "Time is not the current day number";
    return {};
}

// Bytes holds plain char, which may be signed; without the cast a byte such as 0xFF could become a
// huge unsigned number in the header arithmetic.
unsigned char At(const Bytes& b, std::size_t i) {
    return static_cast<unsigned char>(b[i]);
}

// A directory image as a server can hold it: it knows the card's page size, not what zone 0
// holds now. The client sends the header as it read it (the last-in-use offset may be older
// than the entries after a directory write), entries it deleted only in memory as FF FF, and
// the header alone when the card's directory could not be read in full; each of those passes.
std::string DirectoryImageProblem(const std::string& hex, int pageSize) {
    if (hex.empty()) return "FAT must not be empty";
    if (!IsUpperHex(hex)) return "FAT must be upper-case hex";
    Bytes image;
    // A failed decode leaves image empty, which the size test below turns away, so the return
    // value needs no test of its own.
    FromHex(hex, image);
    if (image.size() < 4) return "FAT must hold at least the four header bytes";
    if (image.size() == 4) return {};
    const unsigned e = At(image, 0), bytesPerSector = At(image, 1), zoneInfo = At(image, 2),
                   last = At(image, 3);
    // The low four bits hold the sectors per zone less one, the high four the number of file
    // zones: 0xF3 gives 4 sectors and 15 zones. With 64-byte sectors that makes 256 bytes, which
    // fits a page size of 256 but not 128.
    const unsigned sectorsPerZone = (zoneInfo & 0x0F) + 1u;
    const unsigned zoneSize = static_cast<unsigned>(pageSize);
    if ((zoneInfo >> 4) != 15) return "the directory header must give 15 file zones";
    if (e >= 255 || e >= zoneSize) return "the directory's end offset must lie within user zone 0";
    if (bytesPerSector < 2 || bytesPerSector > 128)
        return "the directory's sector size must be 2 to 128 bytes";
    if (bytesPerSector * sectorsPerZone > zoneSize)
        return "the directory's sectors must fit in a user zone of " + std::to_string(pageSize) +
               " bytes";
    if (last > e + 1) return "the last-in-use offset must lie within the directory";
    // Entries are two bytes each and follow the four header bytes, so e is the offset of the last
    // entry's last byte: e = 67 gives 32 entries and an image of 68 bytes. Below 3 the unsigned
    // subtraction would wrap round, hence the test.
    const std::size_t entries = e >= 3 ? (e - 3) / 2 : 0;
    if (image.size() != 4 + 2 * entries)
        return "FAT must be the header and the directory's " + std::to_string(entries) +
               " entries (" + std::to_string(4 + 2 * entries) + " bytes), got " +
               std::to_string(image.size()) + " bytes";
    return {};
}

std::string PageSizeAndFat(const Fields& form, const CardProfile& card) {
    if (FieldValue(form, "PageSize") != std::to_string(card.pageSize))
        return "PageSize must be the card's page size " + std::to_string(card.pageSize);
    if (HasField(form, "FAT")) return DirectoryImageProblem(FieldValue(form, "FAT"), card.pageSize);
    return {};
}

// Serves the card server and the outside servers alike. The values of Zone and AccessMode are not
// looked at here; CheckOutsideFullAuth adds its own test of Zone.
std::string FullAuthForm(const Fields& form, const CardProfile& card) {
    if (auto w = FieldOrderProblem(form, {"Zone", "AccessMode", "Index", "Ci"}); !w.empty())
        return w;
    std::string ci = FieldValue(form, "Ci"), index = FieldValue(form, "Index");
    if (!IsUpperHex(ci, 8)) return "Ci must be 16 upper-case hex digits";
    if (!IsPlainDecimal(index) || std::stol(index) > 3) return "Index must be 0 to 3";
    std::size_t k = static_cast<std::size_t>(std::stol(index));
    // Ci is 8 bytes, the key's one-byte counter and then its cryptogram, so a counter of 0xFF
    // shows as a leading FF. The index was held to 0 to 3 above because k selects from both
    // arrays.
    if (ci != ToHex(Bytes(1, static_cast<char>(card.counters[k])) + card.ci[k]))
        return "Ci must be the card's current counter and cryptogram of key " + index;
    return {};
}

// The parts of an absolute URL; false when it is not one.
struct Url {
    std::string scheme, authority, path, query;
};
bool ParseUrl(const std::string& url, Url& out) {
    std::size_t sep = url.find("://");
    if (sep == std::string::npos) return false;
    out.scheme = url.substr(0, sep);
    std::size_t slash = url.find('/', sep + 3);
    out.authority =
        url.substr(sep + 3, slash == std::string::npos ? std::string::npos : slash - sep - 3);
    std::string rest = slash == std::string::npos ? "/" : url.substr(slash);
    std::size_t q = rest.find('?');
    out.path = rest.substr(0, q);
    out.query = q == std::string::npos ? "" : rest.substr(q + 1);
    return true;
}

// One entry of an upload form: the type code and the bytes in hex (a card log's without the
// serial number in front).
struct UploadEntry {
    int type;
    std::string hex;
};

// The uploaded entries against the card's files a "GF" or "GT" record asks for: a "GF" sends the
// one file of its directory entry; a "GT" the files of its types in directory order, less those
// the client could not read or dropped from its copy of the directory.
std::string EntriesProblem(const std::vector<std::string>& record,
                           const std::vector<UploadEntry>& entries, const CardProfile& card) {
    const std::vector<StoredFile> files = ReadCardFiles(card);
    // A stored file without data never matches. Type and content must both agree, and the hex is
    // compared exactly, in upper case.
    auto same = [](const UploadEntry& e, const StoredFile& f) {
        return f.data && e.type == f.type && e.hex == ToHex(*f.data);
    };
    const std::string what = record[0] + " record";
    if (record[0] == "GF") {
        // For a GF record the third field names the directory entry, and the upload must consist
        // of that one file. A record too short to have the field gives an empty index, which
        // equals no number, so the loop finds nothing and the request is refused.
        const std::string index = record.size() > 2 ? record[2] : "";
        for (const StoredFile& f : files)
            if (std::to_string(f.index) == index) {
                if (entries.size() == 1 && same(entries[0], f)) return {};
                return "the " + what + " asks for the file of directory entry " + index +
                       " (type " + std::to_string(f.type) + "), not what was sent";
            }
        return "directory entry " + index + " of the card holds no file to upload";
    }
    // For a GT record the third field is a comma-separated list of types. Text that is no number
    // becomes -1, which no upload can match, as CheckUpload takes each type from one unsigned
    // byte.
    std::vector<int> types;
    for (const std::string& t : Split(record.size() > 2 ? record[2] : "", ','))
        types.push_back(IsPlainDecimal(t) ? std::stoi(t) : -1);
    // next only moves forward, so the uploads must appear in the order of the card's files, with
    // gaps allowed. With files A, B and C, sending A and C passes by skipping B; sending C and
    // then A runs off the end and fails. Stepping past a match keeps one stored file from
    // answering for two uploads. An empty list passes.
    std::size_t next = 0;
    for (const UploadEntry& e : entries) {
        bool wanted = false;
        for (int t : types) wanted = wanted || t == e.type;
        if (!wanted)
            return "the " + what + " does not ask for files of type " + std::to_string(e.type);
        while (next < files.size() && !same(e, files[next])) ++next;
        if (next == files.size())
            return "a file of type " + std::to_string(e.type) +
                   " sent is not one of the card's, in directory order";
        ++next;
    }
    return {};
}

}  // namespace

// Takes mu, so the caller must not hold it: a std::mutex cannot be locked twice by one thread.
// Either the option or the scenario can turn leniency on.
bool SimServer::Impl::Lenient() {
    std::lock_guard<std::mutex> l(mu);
    return opt.lenient || scenario.lenient;
}

// Picks the check for a request and returns its reason for refusal, or an empty string. The
// content type comes first, then requests to outside servers are split off by path, then the card
// server's table is searched. A request that no table lists passes, unless it carries card files,
// and its answer is left to the routing. mu is held only in short inner scopes, because several
// checks lock it themselves and would deadlock if called under it.
std::string SimServer::Impl::StrictCheck(const Call& c) {
    const httplib::Request& req = c.http;
    const bool post = req.method == "POST";
    // rfind from position 0 tests for a prefix, so a charset parameter after the type is accepted.
    // A POST without form fields skips the test.
    if (post && !c.form.empty() &&
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        return "a form must be sent as application/x-www-form-urlencoded";

    if (req.path.rfind("/ext/", 0) == 0) {
        auto it = OutsideChecks().find(c.endpoint);
        // c.outside names the server; it is not the member outside used further down, which is
        // looked up by SID.
        if (c.outside.empty() || !post || it == OutsideChecks().end()) return {};
        {
            // The scope releases the lock before the check runs, since CheckOutsideStartSession
            // takes mu again.
            std::lock_guard<std::mutex> l(mu);
            if (!FindAuthServer(c.outside)) return {};
        }
        return (this->*(it->second))(c);
    }

    const bool underBase = req.path.rfind(opt.basePath + "/", 0) == 0;
    if (underBase && c.endpoint == "/sc/diag")
        return "the status log goes to /sc/diag/ (with its slash)";
    // The method is part of the key, so a GET on /sc/putfile finds nothing here. A path outside
    // the base is not looked up at all, even when its endpoint looks alike.
    auto it = underBase ? CardServerChecks().find(req.method + " " + c.endpoint)
                        : CardServerChecks().end();
    if (it == CardServerChecks().end()) {
        // A transaction record may name an upload address of its own, so card files can arrive at
        // a path the table does not list; the form field identifies them.
        if (post && HasField(c.form, "LBUploadFiles")) return CheckUpload(c);
        return {};
    }
    const CheckEntry& entry = it->second;
    if (entry.sidOnly) {
        if (auto w = SidOnly(c.query); !w.empty()) return w;
    }
    if (entry.sidOnly) {
        // A request of a session the server does not (or no longer) hold is answered as such
        // by the routing, whatever its form.
        std::lock_guard<std::mutex> l(mu);
        // The SID of an outside session counts as held too. The lock covers this test alone and is
        // gone before the check below is called.
        if (Standing(c.sid) != SessionStanding::Usable && !outside.count(c.sid)) return {};
    }
    return (this->*(entry.check))(c);
}

std::string SimServer::Impl::CheckFailOverList(const Call& c) {
    return NoQuery(c.query);
}

std::string SimServer::Impl::CheckSidOnly(const Call& c) {
    return SidOnly(c.query);
}

std::string SimServer::Impl::CheckRaiseError(const Call& c) {
    // Fields between the two are let through. With ErrorCode alone, front and back are the same
    // field, so the second test refuses the query for want of the SID.
    if (c.query.empty() || c.query.front().first != "ErrorCode")
        return "the query must start with ErrorCode";
    if (c.query.back().first != "SID" || c.query.back().second.empty())
        return "the query must end with the SID";
    return {};
}

std::string SimServer::Impl::CheckStatusLog(const Call& c) {
    if (!c.query.empty()) return "the status log is sent without SID";
    return FieldOrderProblem(c.form, {"Log"});
}

std::string SimServer::Impl::CheckStartSession(const Call& c) {
    if (!c.query.empty()) return "a session is opened without SID";
    if (auto w = FieldOrderProblem(c.form, {"CardSN", "CardIssuerCode", "CardCMCCode",
                                            "CardUtil3HTTPPort", "CardUtilVersion", "Time"});
        !w.empty())
        return w;
    CardProfile card;
    std::string error;
    // The error text is returned as the refusal, so a request is not let through unchecked when
    // the profile cannot be loaded. The other checks that need the card do the same.
    if (!LoadProfile(card, error)) return error;
    if (auto w = CardIdentity(c.form, card); !w.empty()) return w;
    std::string port = FieldValue(c.form, "CardUtil3HTTPPort");
    if (!IsPlainDecimal(port) || std::stol(port) < 1 || std::stol(port) > 65535)
        return "CardUtil3HTTPPort must be a port number in decimal";
    if (auto w = VersionProblem(FieldValue(c.form, "CardUtilVersion"), opt.programVersion);
        !w.empty())
        return w;
    return DayNumberProblem(FieldValue(c.form, "Time"));
}

std::string SimServer::Impl::CheckAuthInfo(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"CardSN"}); !w.empty()) return w;
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    if (FieldValue(c.form, "CardSN") != SerialAsRead(card)) return NotTheCard(card);
    return {};
}

std::string SimServer::Impl::CheckKeyIndex(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"Zone", "AccessMode"}); !w.empty()) return w;
    std::string zone = FieldValue(c.form, "Zone"), mode = FieldValue(c.form, "AccessMode");
    if (!IsPlainDecimal(zone) || std::stol(zone) > 15) return "Zone must be 0 to 15";
    // Every authentication is made for write access, so the key asked for is the write key.
    if (mode != "1") return "AccessMode must be 1 (authentication is for write access)";
    std::lock_guard<std::mutex> l(mu);
    // A SID found in sessions is not limited, even if outside holds it too; one known only as an
    // outside session is held to zone 0.
    if (!sessions.count(c.sid) && outside.count(c.sid) && zone != "0")
        return "an outside session authenticates zone 0 only";
    return {};
}

std::string SimServer::Impl::CheckFullAuth(const Call& c) {
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    return FullAuthForm(c.form, card);
}

std::string SimServer::Impl::CheckSetUserZone(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"UserZone"}); !w.empty()) return w;
    std::string z = FieldValue(c.form, "UserZone");
    if (!IsPlainDecimal(z) || std::stol(z) > 15) return "UserZone must be 0 to 15";
    return {};
}

std::string SimServer::Impl::CheckDecrypt(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"LowerAddress", "UpperAddress", "BigPage", "Data"});
        !w.empty())
        return w;
    for (const char* f : {"LowerAddress", "UpperAddress"}) {
        std::string v = FieldValue(c.form, f);
        if (!IsPlainDecimal(v) || std::stol(v) > 255)
            return std::string(f) + " must be 0 to 255 in decimal";
    }
    const std::string data = FieldValue(c.form, "Data");
    // 256 digits are 128 bytes. BigPage is checked for its place in the form, not for its value.
    if (!IsUpperHex(data) || data.size() > 256)
        return "Data must be upper-case hex of at most 128 bytes";
    return {};
}

std::string SimServer::Impl::CheckEncrypt(const Call& c) {
    if (auto w = FieldOrderProblem(c.form,
                                   {"AntiTearing", "Data", "BigPage", "NeedChkSum", "PageAddress"});
        !w.empty())
        return w;
    if (!IsUpperHex(FieldValue(c.form, "Data"))) return "Data must be upper-case hex";
    if (!IsPlainDecimal(FieldValue(c.form, "PageAddress"))) return "PageAddress must be decimal";
    return {};
}

std::string SimServer::Impl::CheckUploadFat(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"PageSize", "FAT"}); !w.empty()) return w;
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    return PageSizeAndFat(c.form, card);
}

// PageSize, FAT or NoFAT=true, the outcome identifiers when there are any, NewTrans=true when
// there are none; in this order.
std::string SimServer::Impl::CheckCardTransaction(const Call& c) {
    const Fields& form = c.form;
    // The expected field list is built from what the form holds and then compared with the form's
    // real order. With FAT and CompletedTransactionID present it is PageSize, FAT,
    // CompletedTransactionID; with no FAT and no identifier it is PageSize, NoFAT, NewTrans.
    std::vector<std::string> want{"PageSize", HasField(form, "FAT") ? "FAT" : "NoFAT"};
    bool any = false;
    for (const char* f : {"CompletedTransactionID", "FailedTransactionID", "TransactionID"})
        if (HasField(form, f)) {
            want.push_back(f);
            any = true;
        }
    if (!any) want.push_back("NewTrans");
    if (auto w = FieldOrderProblem(form, want); !w.empty()) return w;
    if (HasField(form, "NoFAT") && FieldValue(form, "NoFAT") != "true") return "NoFAT must be true";
    if (!any && FieldValue(form, "NewTrans") != "true") return "NewTrans must be true";
    // An outcome can be reported only for an identifier that was handed out, whereas TransactionID
    // just has to be non-empty.
    for (const char* f : {"CompletedTransactionID", "FailedTransactionID"})
        if (HasField(form, f)) {
            if (auto w = KnownTransaction(FieldValue(form, f)); !w.empty())
                return std::string(f) + ": " + w;
        }
    if (HasField(form, "TransactionID") && FieldValue(form, "TransactionID").empty())
        return "TransactionID is empty";
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    return PageSizeAndFat(form, card);
}

// Locks mu itself, so it must be called without it. An empty identifier is refused and shows as
// (empty) in the message.
std::string SimServer::Impl::KnownTransaction(const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    if (id.empty() || !knownTransactionIDs.count(id))
        return "no transaction " + (id.empty() ? std::string("(empty)") : id) + " was handed out";
    return {};
}

// Tells whether the session's running transaction accounts for a result sent under id, where code
// is the kind of record: PF, SD or RC. The tests narrow down step by step, so the message gives
// the first thing that does not fit: no transaction, another identifier, no such record, or too
// many results. It takes mu itself, as KnownTransaction does.
std::string SimServer::Impl::RunningRecord(const std::string& sid, const std::string& id,
                                           const std::string& code, bool& unbacked) {
    std::lock_guard<std::mutex> l(mu);
    // An identifier the scenario lists as unbacked passes without being compared with a running
    // transaction, and the flag tells the caller so.
    unbacked = scenario.unbackedTransactionIDs.count(id) > 0;
    if (unbacked) return {};
    const auto& running = sessions[sid].running;
    if (!running) return "no transaction is running in this session";
    if (id != running->id)
        return "TransactionID must be the running transaction's " + running->id + " (got " +
               (id.empty() ? std::string("nothing") : id) + ")";
    if (running->Count(code) == 0)
        return "the running transaction " + id + " holds no " + code + " record";
    // Only RC results are counted against their records: with two RC records, a further result is
    // refused once rawResults has reached two.
    if (code == "RC" && running->rawResults >= running->Count("RC"))
        return "every RC record of the running transaction " + id + " has had its result";
    return {};
}

std::string SimServer::Impl::CheckPutFile(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"TransactionID"}); !w.empty()) return w;
    bool unbacked = false;
    return RunningRecord(c.sid, FieldValue(c.form, "TransactionID"), "PF", unbacked);
}

// The dump keeps the card's whole answer to the configuration read (the 240 bytes and the
// status word after them) and the first page-size bytes of user zone 0; a read that failed
// leaves its part empty.
std::string SimServer::Impl::CheckCardDump(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"Config", "FAT", "TransactionID"}); !w.empty())
        return w;
    const std::string config = FieldValue(c.form, "Config"), fat = FieldValue(c.form, "FAT");
    if (!config.empty() && !IsUpperHex(config, 242))
        return "Config must be the card's whole answer to the configuration read (240 bytes and "
               "the status word) in upper-case hex";
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    if (!fat.empty() && !IsUpperHex(fat, card.pageSize))
        return "FAT must be the first " + std::to_string(card.pageSize) +
               " bytes of user zone 0 in upper-case hex";
    bool unbacked = false;
    return RunningRecord(c.sid, FieldValue(c.form, "TransactionID"), "SD", unbacked);
}

// The result is the card's status word first, then the bytes that came before it; an answer
// shorter than a status word gives an empty result.
std::string SimServer::Impl::CheckRawCommand(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"APDUResult", "TransactionID"}); !w.empty()) return w;
    const std::string result = FieldValue(c.form, "APDUResult");
    if (!IsUpperHex(result)) return "APDUResult must be upper-case hex";
    // An empty result skips the status test. Otherwise the first byte must be 61 to 6F or 90 to
    // 9F: 9000 followed by data passes, while data sent first, such as 0102 and then 9000, is
    // refused for its 01. A lone 90 is refused for its length.
    if (!result.empty()) {
        Bytes b;
        FromHex(result, b);
        const unsigned sw1 = At(b, 0);
        if (b.size() < 2 || !((sw1 >= 0x61 && sw1 <= 0x6F) || (sw1 >= 0x90 && sw1 <= 0x9F)))
            return "APDUResult must start with the card's status word";
    }
    bool unbacked = false;
    return RunningRecord(c.sid, FieldValue(c.form, "TransactionID"), "RC", unbacked);
}

std::string SimServer::Impl::CheckArKey(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"HKey", "SKey"}); !w.empty()) return w;
    // The size argument counts bytes, so 20 means 40 digits. SKey has no fixed length but must not
    // be empty.
    if (!IsLowerHex(FieldValue(c.form, "HKey"), 20)) return "HKey must be 40 lower-case hex digits";
    if (!IsLowerHex(FieldValue(c.form, "SKey")) || FieldValue(c.form, "SKey").empty())
        return "SKey must be lower-case hex";
    return {};
}

std::string SimServer::Impl::CheckAutoRenew(const Call& c) {
    if (auto w = FieldOrderProblem(c.form, {"ARKey"}); !w.empty()) return w;
    std::string key = FieldValue(c.form, "ARKey");
    if (!IsLowerHex(key, 20)) return "ARKey must be 40 lower-case hex digits";
    {
        // A server holding a secret of its own answers the key itself (see the routing).
        std::lock_guard<std::mutex> l(mu);
        if (!scenario.autoRenewSecretHex.empty()) return {};
    }
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    std::optional<Bytes> file = ReadCardFile(card, 73);
    if (!file || file->size() < 16) return "the card holds no renewal file";
    // The expected key is the SHA-1 of the file's first 16 bytes followed by the SID, in
    // lower-case hex. Because the SID is hashed in, a key made for one session does not fit
    // another. The length was tested first, since substr on a shorter file would quietly hash
    // fewer bytes.
    if (key != Sha1HexLower(file->substr(0, 16) + c.sid))
        return "ARKey does not match the card's renewal file";
    return {};
}

// Card files go to "/sc/getfile" when the record names no address, else to exactly the address
// the record named (scheme, host, path and query, the SID appended), and they are the files the
// record asks for.
std::string SimServer::Impl::CheckUpload(const Call& c) {
    const Fields& query = c.query;
    // The SID has to come last because the code below cuts the query at it to get back the
    // address's own part.
    if (query.empty() || query.back().first != "SID" || query.back().second.empty())
        return "expected the upload address's own query and then the SID, got " + FieldNames(query);
    if (auto w = FieldOrderProblem(c.form, {"LBUploadFiles"}); !w.empty()) return w;
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    const std::string serialHex = ToHex(SerialAsRead(card));
    std::vector<UploadEntry> entries;
    for (const std::string& entry : Split(FieldValue(c.form, "LBUploadFiles"), kRS)) {
        // An entry is one type byte, then kUS, then the file's hex; kRS stands between entries.
        if (entry.size() < 2 || entry[1] != kUS) return "an entry must start with its type";
        std::string hex = entry.substr(2);
        if (!IsUpperHex(hex)) return "file bytes must be upper-case hex";
        const int type = static_cast<unsigned char>(entry[0]);
        if (type == 67) {
            if (hex.rfind(serialHex, 0) != 0)
                return "a card log must start with the hex of the card's serial number";
            // The serial number is taken off again because EntriesProblem compares the hex with
            // the bytes stored on the card.
            hex = hex.substr(serialHex.size());
        }
        entries.push_back({type, hex});
    }

    const std::string getFile = opt.basePath + "/sc/getfile";
    // The record's address is compared with the query as it was sent, not with the decoded fields.
    // For x=1&SID=AB, cutting at the last "SID=" leaves "x=1&", and dropping the "&" leaves x=1;
    // with the SID alone nothing is left.
    const std::string rawQuery = RawQuery(c.http);
    const std::size_t sidAt = rawQuery.rfind("SID=");
    std::string ownQuery = rawQuery.substr(0, sidAt);
    if (!ownQuery.empty() && ownQuery.back() == '&') ownQuery.pop_back();
    const std::string scheme = c.tls ? "https" : "http";
    const std::string host = c.http.get_header_value("Host");

    // Held to the end, since running refers into sessions and its records are read below. The form
    // was parsed and the profile loaded before, outside the lock.
    std::lock_guard<std::mutex> l(mu);
    if (Standing(c.sid) != SessionStanding::Usable) return {};  // the routing answers
    if (scenario.unbackedUploads) {
        if (c.http.path == getFile && query.size() == 1) return {};
        return "card files without a transaction are uploaded to /sc/getfile";
    }
    const auto& running = sessions[c.sid].running;
    if (!running) return "no transaction is running in this session, so no card file is asked for";
    std::string addresses, problem;
    // One fitting record is enough: the first whose address and files both agree ends the check.
    // Failing that, the message comes from the first record whose address matched, and only when
    // none did are the acceptable addresses listed.
    for (const auto& record : running->records) {
        if (record.empty() || (record[0] != "GF" && record[0] != "GT")) continue;
        const std::string url = record.size() > 4 ? record[4] : "";
        bool here = false;
        if (url.empty()) {
            here = c.http.path == getFile && query.size() == 1;
        } else {
            Url u;
            // The authority includes any port written in the address, and the Host header carries
            // the port when it is not the scheme's default, so host and port are compared together
            // as text.
            here = ParseUrl(url, u) && u.scheme == scheme && u.authority == host &&
                   u.path == c.http.path && u.query == ownQuery;
        }
        addresses += (addresses.empty() ? "" : ", ") + (url.empty() ? getFile : url);
        if (!here) continue;
        std::string p = EntriesProblem(record, entries, card);
        if (p.empty()) return {};
        if (problem.empty()) problem = p;
    }
    if (!problem.empty()) return problem;
    if (addresses.empty()) return "the running transaction " + running->id + " asks for no file";
    return "card files are uploaded to the address a record of the running transaction names (" +
           addresses + ")";
}

std::string SimServer::Impl::CheckOutsideStartSession(const Call& c) {
    AuthServerEntry server;
    {
        std::lock_guard<std::mutex> l(mu);
        // Copied under the lock so that the tests below can run without it. StrictCheck has looked
        // the server up by the same name before calling this check.
        server = *FindAuthServer(c.outside);
    }
    if (auto w = NoQuery(c.query); !w.empty()) return w;
    if (auto w = FieldOrderProblem(
            c.form, {"CardSN", "CardIssuerCode", "CardCMCCode", "ExternalID", "AssocID"});
        !w.empty())
        return w;
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    if (auto w = CardIdentity(c.form, card); !w.empty()) return w;
    if (FieldValue(c.form, "ExternalID") != server.externalID ||
        FieldValue(c.form, "AssocID") != server.assocID)
        return "ExternalID and AssocID must be those listed for this server";
    return {};
}

std::string SimServer::Impl::CheckOutsideAuthStatus(const Call& c) {
    // The outside table has no sidOnly flag, so this check and CheckOutsideFullAuth test the query
    // themselves.
    if (auto w = SidOnly(c.query); !w.empty()) return w;
    if (auto w = FieldOrderProblem(c.form, {"CardSN", "AuthStatus"}); !w.empty()) return w;
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    if (FieldValue(c.form, "CardSN") != SerialAsRead(card)) return NotTheCard(card);
    std::string st = FieldValue(c.form, "AuthStatus");
    if (st != "0" && st != "1" && st != "2") return "AuthStatus must be 0, 1 or 2";
    return {};
}

// An outside server authenticates the card for zone 0, the zone its key index was asked for.
std::string SimServer::Impl::CheckOutsideFullAuth(const Call& c) {
    if (auto w = SidOnly(c.query); !w.empty()) return w;
    CardProfile card;
    std::string error;
    if (!LoadProfile(card, error)) return error;
    if (auto w = FullAuthForm(c.form, card); !w.empty()) return w;
    // Tested last, so when the cryptogram is wrong as well, that is the reason given.
    if (FieldValue(c.form, "Zone") != "0") return "an outside server authenticates zone 0 only";
    return {};
}

}  // namespace sim::server
