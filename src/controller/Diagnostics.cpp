/*
 * Builds a report of titled checks, each with an outcome, a verdict and advice. RunDiagnostics
 * runs the checks in a fixed order and carries facts forward: the card's identity and the
 * answering server, found early, are what the clock check near the end works from. The card side
 * is a chain in which a step that closes its gate turns the later ones into skipped lines. PC/SC
 * contexts, card connections and HTTP handles are opened and released here. Inside the program the
 * directory check also takes the program's card locks and clears its record of the selected zone,
 * because both then talk to the same card.
 */
#include "controller/Diagnostics.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "card/CardState.h"
#include "card/HeldState.h"
#include "card/Keyvio.h"
#include "controller/BrowserPolicy.h"
#include "controller/PageWatch.h"
#include "controller/ReaderPolicy.h"
#include "messages/Secrets.h"
#include "pcsc/PCSCConnector.h"
#include "pcsc/WinSCard.h"
#include "platform/Platform.h"
#include "server/Bytes.h"
#include "server/PeerCheck.h"
#include "server/Replies.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"
#include "settings/WebURL.h"

namespace keyvio {

namespace {

// Compared as text with the hex form of the answer-to-reset, so it covers the first three bytes
// and needs that hex to be in upper case.
constexpr const char* kKeyvioATRPrefix = "3BB211";
// Directory bytes read per command: small enough for every page size of the card.
constexpr int kDirectoryBlock = 16;

// The mask keeps the code at eight digits however wide LONG is: a value of -1 prints as
// 0xFFFFFFFF. Ten characters and the terminator fit the buffer.
std::string Hex32(LONG rc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(rc) & 0xFFFFFFFFul);
    return buf;
}

// A pass carries no advice; DiagnosticReport::text() prints advice for the other two outcomes
// only.
DiagnosticCheck Pass(const char* title, std::string verdict) {
    return {title, CheckOutcome::pass, std::move(verdict), {}};
}
DiagnosticCheck Fail(const char* title, std::string verdict, std::string advice) {
    return {title, CheckOutcome::fail, std::move(verdict), std::move(advice)};
}
DiagnosticCheck Skip(const char* title, std::string verdict, std::string advice) {
    return {title, CheckOutcome::skipped, std::move(verdict), std::move(advice)};
}

// The separator goes in only once something has been written, so empty items at the front leave no
// separator behind.
std::string Join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// ---- PC/SC, on a context of the report's own, so nothing of the program's connector changes.

struct Context {
    // 0 means no context. CheckService puts it back to 0 after a failed call, so the destructor
    // releases only a context that was established.
    SCARDCONTEXT handle = 0;
    ~Context() {
        if (handle) SCardReleaseContext(handle);
    }
};

// A card connection that ends with its scope. It must go before the PC/SC context it was opened
// on, which CheckCardSide ensures by declaring the context first.
struct CardHandle {
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ~CardHandle() {
        // The card is left as it is, neither reset nor powered down, because the program may hold
        // a shared connection to the same card.
        if (handle) SCardDisconnect(handle, SCARD_LEAVE_CARD);
    }
    // The whole response, or empty when the exchange failed.
    std::string transmit(const std::string& apdu) const {
        // Every failure comes back as an empty string. Callers compare the answer with the
        // expected length or status bytes, so an empty one counts as a refusal without a separate
        // error path.
        if (!handle || apdu.size() > kMaxAPDULength) return {};
        // The protocol control structure has to match the protocol that SCardConnect settled on,
        // which CheckCard stores in `protocol`.
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        // Two bytes more than the longest command, which leaves room for the status bytes at the
        // end of a response.
        unsigned char recv[kMaxAPDULength + 2];
        DWORD length = sizeof recv;
        LONG rc = SCardTransmit(handle, pci, reinterpret_cast<const unsigned char*>(apdu.data()),
                                static_cast<DWORD>(apdu.size()), nullptr, recv, &length);
        if (rc != SCARD_S_SUCCESS) return {};
        return std::string(reinterpret_cast<char*>(recv), length);
    }
};

// A card object whose commands go over the report's own card connection.
class ProbeCard : public TKeyvio {
public:
    explicit ProbeCard(const CardHandle& card) : card_(card) {}
    std::string transmit(const std::string& apdu) override { return card_.transmit(apdu); }
    // The probe is not tied to the program's insertion events. A card pulled meanwhile shows up as
    // empty answers from transmit instead.
    bool stillInserted() const override { return true; }

private:
    // Held by reference: the connection must outlive the probe.
    const CardHandle& card_;
};

// Asks twice, first for the size and then for the names. An empty result is ambiguous on its own,
// so `rc` goes back to the caller, which tells "no reader" from "the list could not be read".
std::vector<std::string> ListReaders(SCARDCONTEXT context, LONG& rc) {
    std::vector<std::string> readers;
    DWORD length = 0;
    rc = SCardListReaders(context, nullptr, nullptr, &length);
    if (rc != SCARD_S_SUCCESS) return readers;
    std::string buffer(length, '\0');
    // The set of readers can grow between the two calls. The buffer is then too small, the call
    // fails, and the caller sees an empty list with that error code.
    rc = SCardListReaders(context, nullptr, buffer.data(), &length);
    if (rc != SCARD_S_SUCCESS) return readers;
    std::size_t start = 0;
    // The names come as zero-terminated strings one after another, closed by an empty one. For
    // "A\0B\0\0" the starts are 0 and 2, and the zero at 4 ends the loop.
    while (start < buffer.size() && buffer[start] != '\0') {
        std::size_t end = buffer.find('\0', start);
        if (end == std::string::npos) end = buffer.size();
        readers.push_back(buffer.substr(start, end - start));
        start = end + 1;
    }
    return readers;
}

// Only the name is lowered, so the parts must be given in lower case.
bool ContainsAny(const std::string& name, std::initializer_list<const char*> parts) {
    std::string lower = Lower(name);
    for (const char* p : parts)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

// The reader the program would use: the chosen one when attached, else the first that looks like
// a card reader of the kind supplied with the card, else the first.
std::string EffectiveReader(const std::vector<std::string>& readers, const std::string& chosen) {
    // An exact match is needed. CheckSelectedReader relies on that: a result that differs from the
    // chosen name means the chosen reader is not attached.
    for (const auto& r : readers)
        if (r == chosen) return r;
    // The order of the readers decides, not the order of the patterns: the first reader that
    // contains any of the three is taken.
    for (const auto& r : readers)
        if (ContainsAny(r, {"scr", "scm", "usb"})) return r;
    return readers.empty() ? std::string() : readers.front();
}

// True when a Keyvio Utility (not this process) holds the single-instance lock.
bool OtherInstanceRunning() {
    // The lock object lives only for this question. Both callers ask it only when the report runs
    // outside the program.
    platform::SingleInstanceLock instance("keyvio-utility");
    return instance.otherInstanceRunning();
}

// ---- HTTP, on a handle of the report's own: no try-again dialog, no posted errors.

struct HttpResult {
    // `code` tells whether the transfer worked and `status` what the server said. A 404 is
    // therefore CURLE_OK with status 404 and an empty `error`; after a failed transfer `status`
    // stays 0.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string error;
    std::string certSubject;
    std::string certExpiry;
    std::string dateHeader;
    std::string body;
};

// Returning less than was offered makes libcurl abort the transfer with a write error. This caps a
// reply at 65536 bytes: with 65000 already held, a further 1000 are refused.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * n > 64 * 1024) return 0;
    body->append(data, size * n);
    return size * n;
}

// libcurl hands over one header line at a time, line end included. The name is matched without
// regard to case, a later Date line replaces an earlier one, and the full size is returned for
// other lines too, since anything less would abort the transfer.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    if (line.size() > 5 && Lower(line.substr(0, 5)) == "date:") {
        std::string value = line.substr(5);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        *static_cast<std::string*>(user) = value;
    }
    return size * n;
}

// A GET, or a form POST when `form` is not empty.
HttpResult HttpGet(const std::string& url, const DiagnosticsOptions& options,
                   const std::string& form = std::string()) {
    // The result, the error buffer and the peer check are locals that the handle points to, so the
    // handle must be cleaned up before this function returns on any path after its creation.
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        result.error = "no HTTP handle";
        return result;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TPeerCheck check;
    check.host = HostOfURL(url);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned as its own 3xx status, so the result describes the server that was
    // asked and not another one it points to.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, UserAgent().c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    // This limit covers the whole transfer, connecting included, hence the sum: a connect time of
    // 5 s and a read time of 10 s allow 15 s in all.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((options.connectTimeout + options.readTimeout).count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.dateHeader);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Setting the fields also turns the request into a POST. libcurl copies the text and takes its
    // length up to the first zero byte, so `form` must not contain one.
    if (!form.empty()) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form.c_str());
    bool secure = Lower(url).rfind("https://", 0) == 0;
    if (secure) {
        std::string why;
        // When the peer check cannot be installed nothing is sent: the function returns before the
        // transfer, with the reason in `error`.
        if (!InstallPeerCheck(curl, &check, why)) {
            curl_easy_cleanup(curl);
            result.code = CURLE_SSL_ENGINE_INITFAILED;
            result.error = why;
            return result;
        }
        curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    }
    result.code = curl_easy_perform(curl);
    // The certificate list belongs to the handle, so its texts are copied into the result before
    // curl_easy_cleanup frees them.
    if (result.code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        curl_certinfo* info = nullptr;
        if (secure && curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info &&
            info->num_of_certs > 0) {
            // Entry 0 of the chain is the server's own certificate; the ones after it are its
            // issuers. The offsets 8 and 12 are the lengths of the two labels.
            for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
                std::string field = s->data;
                if (field.rfind("Subject:", 0) == 0) result.certSubject = field.substr(8);
                if (field.rfind("Expire date:", 0) == 0) result.certExpiry = field.substr(12);
            }
        }
    } else {
        // The buffer holds the detailed message and can stay empty, in which case the general text
        // for the code is used.
        result.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result.code);
    }
    curl_easy_cleanup(curl);
    return result;
}

// The common name of a one-line or comma-separated subject; the whole subject when it has none.
std::string CommonName(const std::string& subject) {
    // Handles both spellings. In "C = XX, CN = Demo, O = Lab" the first search fails, the second
    // finds the field, the blank after the equals sign is skipped and the comma ends the name,
    // giving "Demo". In "/C=XX/CN=Demo/O=Lab" the slash ends it.
    std::size_t at = subject.find("CN=");
    if (at == std::string::npos) at = subject.find("CN = ");
    if (at == std::string::npos) return subject;
    std::size_t start = subject.find('=', at) + 1;
    while (start < subject.size() && subject[start] == ' ') ++start;
    std::size_t end = subject.find_first_of(",/", start);
    return subject.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Seconds since the epoch of an HTTP Date header ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<std::time_t> ParseHttpDate(const std::string& text) {
    // The structure is zeroed because strptime sets only the fields it reads. Text that does not
    // fit the pattern, an empty header included, gives no value.
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end) return std::nullopt;
    // timegm reads the fields as universal time; mktime would shift them by the local zone. The
    // date in the example above gives 784111777.
    return timegm(&tm);
}

// Positive east of Greenwich and with daylight saving included: a zone two hours ahead gives 7200.
std::chrono::seconds LocalMinusUtc() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::chrono::seconds(local.tm_gmtoff);
}

// One decimal below ten seconds, none from there on: 3.24 prints as "+3.2 s" and -75.4 as "-75 s".
// Only the plus sign has to be added, as a negative number brings its own.
std::string FormatOffset(double seconds) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(std::fabs(seconds) < 10 ? 1 : 0);
    out << (seconds >= 0 ? "+" : "") << seconds << " s";
    return out.str();
}

// ---- the checks

struct CardFacts {
    // Set once the answer-to-reset has matched, while `sn` may still be empty, for instance when a
    // running Keyvio Utility uses the card. CheckClock therefore tests both.
    bool present = false;
    std::string sn;
    // This and the next field are raw bytes, turned into hex only for the session request. They
    // are filled only outside the program.
    std::string issuerCode;
    std::string cmcCode;
};

struct ServerFacts {
    std::string url;  // the server that answered; empty when none
    // Taken from the same answer as `url`; empty when that server sent no Date header.
    std::string dateHeader;
};

// Reads the directory of zone 0 in clear over `card`; fills `check`.
DiagnosticCheck CheckDirectory(const CardHandle& card, const DiagnosticsOptions& options) {
    // The length is given because the second byte is zero and would otherwise end the string after
    // one byte.
    const std::string ok("\x90\x00", 2);
    // Left unlocked at first, since outside the program there is no other card user in this
    // process to keep out. The declaration order matters: `exchange` is released before `io`.
    std::unique_lock<std::recursive_mutex> io(CardIOLock(), std::defer_lock);
    std::unique_lock<std::recursive_mutex> exchange;
    if (options.insideProgram) {
        // The program's own card I/O comes first: a step in progress is never cut into.
        bool locked = false;
        // Up to 100 attempts with 50 ms after each failed one, so about 5 seconds before the check
        // gives up and is reported as skipped.
        for (int i = 0; i < 100 && !(locked = io.try_lock()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!locked)
            return Skip(kCheckDirectory, "The card is busy with a card transaction.",
                        "Run the diagnostics again when the card is idle.");
        // Taken second, after the card I/O lock. Without a connector the I/O lock alone is held.
        if (TPCSCConnector* pcsc = CurrentPCSCConnector())
            exchange = std::unique_lock<std::recursive_mutex>(pcsc->CardExchangeLock());
        // Reads in clear need the card's encryption off; the program authenticates again on its
        // next user-zone step and selects its zone again. An encryption state the program does
        // not know is turned off the same way.
        if (AuthenticatedAccessMode != amNull || !HeldCardState().encryptionKnown())
            HeldCardState().cryptoResetAnswered(card.transmit(std::string("\x00\xB8\x00\x00", 4)));
        CurrentUserZone = -1;
    }
    // The select command below changes the card's zone without the program's record following it.
    // The destructor forgets the record on each way out, and because this object is declared after
    // both locks it does so while they are still held.
    struct ZoneForgotten {
        bool inside;
        ~ZoneForgotten() {
            if (inside) CurrentUserZone = -1;
        }
    } forget{options.insideProgram};

    // The length 4 is needed here too, because the command contains zero bytes. The reads below
    // address whichever zone is selected, so this has to succeed first.
    if (card.transmit(std::string("\x00\xB4\x03\x00", 4)) != ok)
        return Fail(kCheckDirectory, "The card refused to select user zone 0.",
                    "Use a card reader supplied for the Keyvio, or take the card out and insert "
                    "it again.");
    // The address goes out high byte first, then the length: address 16 and length 16 send 00 B2
    // 00 10 10. Only an answer of exactly the asked length followed by 90 00 counts, so a short
    // answer is a failure and never a partial block.
    auto read = [&](int address, int length) -> std::optional<std::string> {
        std::string apdu{'\x00', '\xB2', static_cast<char>((address >> 8) & 0xFF),
                         static_cast<char>(address & 0xFF), static_cast<char>(length)};
        std::string r = card.transmit(apdu);
        if (r.size() != std::size_t(length) + 2 || r.compare(length, 2, ok) != 0)
            return std::nullopt;
        return r.substr(0, length);
    };
    auto header = read(0, 4);
    if (!header)
        return Fail(kCheckDirectory, "The card did not return its directory header.",
                    "Take the card out and insert it again; if this persists the card needs "
                    "replacing.");
    // The first byte is the offset of the directory's last byte. The cast to an unsigned type
    // keeps values above 127 from turning negative.
    int end = static_cast<uint8_t>((*header)[0]);
    std::string directory = *header;
    // With an offset outside 4 to 254 only the four header bytes are kept; DecodeDirectory then
    // rejects them and words the problem.
    if (end >= 4 && end < 255) {
        directory.clear();
        // The offset is inclusive, so end + 1 bytes are read. With an end of 35 the blocks start
        // at 0, 16 and 32 and are 16, 16 and 4 bytes long.
        for (int at = 0; at <= end; at += kDirectoryBlock) {
            auto block = read(at, std::min(kDirectoryBlock, end + 1 - at));
            if (!block)
                return Fail(kCheckDirectory,
                            "The card stopped answering while its directory was "
                            "read.",
                            "Take the card out and insert it again.");
            directory += *block;
        }
    }
    DirectoryHeaderInfo info = DecodeDirectory(directory);
    if (!info.valid)
        return Fail(kCheckDirectory, "Directory not usable: " + info.problem,
                    "Have the card's file system set up again through the card-manager page.");
    return Pass(kCheckDirectory, "Readable in clear: " + std::to_string(info.zones) + " zones of " +
                                     std::to_string(info.sectorsPerZone) + " sectors of " +
                                     std::to_string(info.bytesPerSector) + " bytes; " +
                                     std::to_string(info.inUse) + " of " +
                                     std::to_string(info.entries) + " entries in use.");
}

// The line of a check that later checks depend on and, when those are not to be run, why: the
// verdict and advice that each of them then shows.
struct Gate {
    // A passing check can still close the gate: CheckCard does so when a running Keyvio Utility
    // uses the card, and the directory is then skipped behind a passed card line.
    DiagnosticCheck check;
    std::string skipVerdict, skipAdvice;
    // An empty verdict is the sign for "go on", so a return meant to stop the chain must give a
    // text here.
    bool open() const { return skipVerdict.empty(); }
};

// On success the context stays in the caller's object, on which the reader and card steps then
// work.
Gate CheckService(Context& context) {
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context.handle);
    if (rc != SCARD_S_SUCCESS) {
        context.handle = 0;
        return {Fail(kCheckService, "Not reachable (" + Hex32(rc) + ").",
                     "Start the smart-card service (pcscd): sudo systemctl start pcscd.socket, "
                     "then run the diagnostics again."),
                "Not checked: no smart-card service.", "Fix the smart-card service first."};
    }
    return {Pass(kCheckService, "Reachable."), "", ""};
}

Gate CheckReaders(SCARDCONTEXT context, std::vector<std::string>& readers) {
    LONG rc = SCARD_S_SUCCESS;
    readers = ListReaders(context, rc);
    if (!readers.empty()) return {Pass(kCheckReaders, Join(readers, "; ")), "", ""};
    // An empty list with a success code is treated like the service's own "no readers" code; any
    // other code means that the question itself failed, and the advice differs accordingly.
    return {rc == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE) || rc == SCARD_S_SUCCESS
                ? Fail(kCheckReaders, "No card reader is attached.",
                       "Plug in the card reader (directly, not through a hub), then run the "
                       "diagnostics again.")
                : Fail(kCheckReaders, "The reader list could not be read (" + Hex32(rc) + ").",
                       "Restart the smart-card service (sudo systemctl restart pcscd)."),
            "Not checked: no card reader.", "Attach a card reader first."};
}

// The reader the program would use (`reader`), and whether the chosen one is attached.
DiagnosticCheck CheckSelectedReader(const std::vector<std::string>& readers, std::string& reader) {
    // Not a gate: when the chosen reader is missing the line fails, but `reader` still names the
    // fallback, and the card check goes on with that one.
    const std::string chosen = Settings().selectedReader();
    reader = EffectiveReader(readers, chosen);
    if (!chosen.empty() && chosen != reader)
        return Fail(kCheckSelectedReader, "The chosen reader \"" + chosen + "\" is not attached.",
                    "Attach it, or choose another under Keyvio Utility > Select Smart Card "
                    "Reader...");
    return Pass(kCheckSelectedReader, chosen.empty()
                                          ? "None chosen; the program uses \"" + reader + "\"."
                                          : "\"" + reader + "\" is attached.");
}

// The card in `reader`: there, answering, a Keyvio; connected in `card` and its identity in
// `facts` when it is.
Gate CheckCard(SCARDCONTEXT context, const std::string& reader, const DiagnosticsOptions& options,
               CardHandle& card, CardFacts& facts) {
    const char* insertAdvice = "Insert the Keyvio card, chip first and facing up.";
    const char* muteAdvice =
        "Take the card out and insert it again, the right way round; if it still does not "
        "answer, the card or the reader is faulty.";
    // With a state of "unaware" and a timeout of 0 the call returns the present state at once and
    // waits for no change.
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rc = SCardGetStatusChange(context, 0, &state, 1);
    // A failed status call is not reported here; the connection attempt below then decides.
    if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_EMPTY))
        return {Fail(kCheckCard, "No card in \"" + reader + "\".", insertAdvice),
                "Not checked: no card.", "Insert the card."};
    if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_MUTE))
        return {Fail(kCheckCard, "The card does not answer (mute).", muteAdvice),
                "Not checked: the card does not answer.", "Fix the card first."};
    // Shared, so that a connection the program holds to the same card does not get in the way and
    // is not disturbed.
    rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, PreferredProtocols, &card.handle,
                      &card.protocol);
    if (rc != SCARD_S_SUCCESS) {
        // Keeps the CardHandle destructor from disconnecting something that was never connected.
        card.handle = 0;
        // The card can be pulled after the status query, so the connection's own codes for an
        // absent card lead to the same line as an empty reader.
        const bool absent = rc == static_cast<LONG>(SCARD_E_NO_SMARTCARD) ||
                            rc == static_cast<LONG>(SCARD_W_REMOVED_CARD);
        return {absent ? Fail(kCheckCard, "No card in \"" + reader + "\".", insertAdvice)
                       : Fail(kCheckCard, "The card could not be connected (" + Hex32(rc) + ").",
                              muteAdvice),
                "Not checked: no card connection.", "Fix the card first."};
    }
    // An answer-to-reset is at most 33 bytes long.
    unsigned char atr[33];
    DWORD atrLength = sizeof atr;
    std::string atrBytes;
    // If the reader does not supply this attribute, the bytes from the status query are used. When
    // that query failed as well, the zeroed structure has a length of 0 and the verdict says that
    // no answer-to-reset was given.
    if (SCardGetAttrib(card.handle, SCARD_ATTR_ATR_STRING, atr, &atrLength) == SCARD_S_SUCCESS)
        atrBytes.assign(reinterpret_cast<char*>(atr), atrLength);
    else
        atrBytes.assign(reinterpret_cast<char*>(state.rgbAtr), std::min<DWORD>(state.cbAtr, 33));
    const std::string atrHex = BytesToHex(atrBytes);
    if (atrHex.rfind(kKeyvioATRPrefix, 0) != 0)
        return {Fail(kCheckCard,
                     atrHex.empty() ? std::string("The card gave no answer-to-reset.")
                                    : "Answer-to-reset " + atrHex + " is not a Keyvio's.",
                     "Insert a Keyvio card; this card is of another kind."),
                "Not checked: not a Keyvio.", "Insert a Keyvio card."};
    // Set before the next branch, so a card that is only looked at counts as present with an empty
    // number. The empty number keeps CheckClock from asking for a session.
    facts.present = true;
    // A running Keyvio Utility keeps its own record of the card's selected zone and session:
    // from outside it the card is only looked at, never commanded.
    if (!options.insideProgram && OtherInstanceRunning())
        return {Pass(kCheckCard, "Keyvio in \"" + reader + "\", answer-to-reset " + atrHex + "."),
                "Not read: Keyvio Utility is running and uses the card.",
                "Use Help > Run Diagnostics... in the running program."};
    if (!options.insideProgram) {
        // The identity opens a card session for the clock check below.
        ProbeCard probe(card);
        facts.sn = probe.getCardSN();
        facts.issuerCode = probe.getCardIssuerCode();
        facts.cmcCode = probe.getCMCCode();
    } else {
        // The program has already read its card, so no command is sent. The two codes stay empty,
        // as they are needed only for the session request made outside the program.
        facts.sn = CurrentCardIdentity().sn;
    }
    return {Pass(kCheckCard, "Keyvio" + (facts.sn.empty() ? std::string() : " " + facts.sn) +
                                 " in \"" + reader + "\", answer-to-reset " + atrHex + "."),
            "", ""};
}

// The checks from the smart-card service to the card's directory, each needing the one before.
void CheckCardSide(DiagnosticReport& report, const DiagnosticsOptions& options, CardFacts& facts) {
    // Adds the check's own line and, when its gate is closed, a skipped line for each title in
    // `after`. The titles must name the remaining card-side checks in order, so that the report
    // shows the same five lines wherever the chain stops.
    auto passed = [&](const Gate& gate, std::initializer_list<const char*> after) {
        report.checks.push_back(gate.check);
        if (!gate.open())
            for (const char* title : after)
                report.checks.push_back(Skip(title, gate.skipVerdict, gate.skipAdvice));
        return gate.open();
    };
    // Declared before the card connection further down: locals are destroyed in reverse, so the
    // card is disconnected while its context still exists.
    Context context;
    if (!passed(CheckService(context),
                {kCheckReaders, kCheckSelectedReader, kCheckCard, kCheckDirectory}))
        return;
    std::vector<std::string> readers;
    if (!passed(CheckReaders(context.handle, readers),
                {kCheckSelectedReader, kCheckCard, kCheckDirectory}))
        return;
    std::string reader;
    report.checks.push_back(CheckSelectedReader(readers, reader));
    CardHandle card;
    if (!passed(CheckCard(context.handle, reader, options, card, facts), {kCheckDirectory})) return;
    report.checks.push_back(CheckDirectory(card, options));
}

// Looks only at the transfer code. Server refusals, where the code is CURLE_OK, are handled by
// CheckServer before it comes here.
std::string CurlAdvice(const HttpResult& r) {
    switch (r.code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return "The server's certificate is not valid for its name or not trusted: check "
                   "the server address (Help > Server Address...); never accept such a server.";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "The server's name is unknown: check the network connection and the server "
                   "address (Help > Server Address...).";
        case CURLE_OPERATION_TIMEDOUT:
            return "The server did not answer in time: check the network connection or a "
                   "firewall.";
        default:
            return "Check the network connection and the server address (Help > Server "
                   "Address...).";
    }
}

// Asks the configured server first and the fail-over servers in their order, and stops at the
// first that answers with a 2xx status. Servers that failed before it are listed in the passing
// verdict, so a dead main server still shows.
void CheckServer(DiagnosticReport& report, const DiagnosticsOptions& options, ServerFacts& facts) {
    std::vector<std::pair<std::string, std::string>> candidates;  // url, source
    candidates.emplace_back(Settings().serverURL(), "ServerURL");
    int n = 0;
    for (const auto& s : Settings().failOverServers())
        candidates.emplace_back(s, "fail-over server " + std::to_string(n++));
    std::vector<std::string> failures;
    // The most recent failed reply, from which the advice is chosen. If no candidate was a web
    // address it stays untouched, with status 0, and the general advice is given.
    HttpResult last;
    for (const auto& [url, source] : candidates) {
        // Only this shortened form goes into the report; the request itself and `facts.url` use
        // the full address.
        const std::string shown = ShortenURLCredentials(url);
        if (!IsWebURL(url)) {
            failures.push_back(source + " \"" + shown + "\" is not a web address");
            continue;
        }
        HttpResult r = HttpGet(url + "/sc/failoverlist", options);
        if (r.code == CURLE_OK && r.status >= 200 && r.status < 300) {
            facts.url = url;
            facts.dateHeader = r.dateHeader;
            std::string verdict = shown + " (" + source + ") answered";
            if (!r.certSubject.empty())
                verdict +=
                    "; certificate " + CommonName(r.certSubject) + ", expires " + r.certExpiry;
            else if (Lower(url).rfind("http://", 0) == 0)
                verdict += " over plain HTTP, without a certificate";
            if (!failures.empty()) verdict += " (after: " + Join(failures, "; ") + ")";
            report.checks.push_back(Pass(kCheckServer, verdict + "."));
            return;
        }
        last = r;
        failures.push_back(
            shown + ": " +
            (r.code == CURLE_OK ? "HTTP status " + std::to_string(r.status) : r.error));
    }
    report.checks.push_back(Fail(kCheckServer, "No server answered: " + Join(failures, "; ") + ".",
                                 last.code == CURLE_OK && last.status != 0
                                     ? "The server refused the request: check the server "
                                       "address (Help > Server Address...)."
                                     : CurlAdvice(last)));
}

// Tries what a server would do, binding and listening on loopback, and closes the socket again.
// The answer holds for that moment only, and a failure to get a socket at all counts as not free.
bool PortFree(int32_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connections still winding down on the port would otherwise make bind fail. On Linux a socket
    // that is listening there still does.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Who holds a listening socket on 127.0.0.1 (or every address) at `port`: from the kernel's
// socket tables, the socket's owner and inode; then the process that has it open, where this
// user may look (another user's processes keep their descriptors to themselves).
struct PortHolder {
    // False when the tables show no matching socket. The rest is filled step by step: the user
    // comes from the table, the process only if its descriptors can be read, so `pid` can stay -1
    // with `found` true.
    bool found = false;
    uid_t uid = 0;
    int pid = -1;
    std::string program;  // the process's name
};

// Works in two stages: the tables give the owner and the inode, then the open descriptors under
// /proc are searched for a link to that inode.
PortHolder ListeningHolder(int32_t port) {
    PortHolder holder;
    unsigned long inode = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (!holder.found && std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> node;
            const std::size_t colon = local.rfind(':');
            // The last colon is taken as the border between address and port; both parts are
            // hexadecimal.
            if (state != "0A" || colon == std::string::npos) continue;  // listening only
            // Port 8080, for example, stands in the table as 1F90.
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            const std::string address = local.substr(0, colon);
            const bool loopbackOrAny = address == "0100007F" || address == "00000000" ||
                                       address == "00000000000000000000000000000000" ||
                                       address == "0000000000000000FFFF00000100007F" ||
                                       address == "00000000000000000000000001000000";
            if (!loopbackOrAny) continue;
            holder.found = true;
            holder.uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
            inode = std::strtoul(node.c_str(), nullptr, 10);
        }
        if (holder.found) break;
    }
    // Without an inode there is nothing to search for, and the holder goes back with its user
    // only.
    if (!holder.found || inode == 0) return holder;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        // Processes are the entries named by digits alone; /proc holds many others.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
            std::error_code linkError;
            // An unreadable link gives an empty path, which never equals the wanted text, so it is
            // simply passed over.
            if (std::filesystem::read_symlink(fd.path(), linkError).string() != wanted) continue;
            holder.pid = std::atoi(name.c_str());
            std::ifstream(proc.path() / "comm") >> holder.program;
            return holder;
        }
    }
    return holder;
}

// The found entry points into the local buffer, so the name is copied into the returned string. An
// unknown user is named by number.
std::string UserName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return "with user id " + std::to_string(uid);
}

// Inside the program the question is whether its own server answers; outside it, whether the
// configured port could be had or who has it.
DiagnosticCheck CheckLoopback(const DiagnosticsOptions& options) {
    if (options.insideProgram) {
        if (options.loopbackPort <= 0)
            return Fail(kCheckLoopback, "The program's loopback server is not listening.",
                        "Close the programs that use ports from " +
                            std::to_string(Settings().serverPort()) +
                            " on, then restart Keyvio Utility.");
        // Any HTTP status will do, a 404 included: only a failed transfer means that the server
        // does not answer.
        HttpResult r =
            HttpGet("http://127.0.0.1:" + std::to_string(options.loopbackPort) + "/", options);
        if (r.code != CURLE_OK)
            return Fail(kCheckLoopback,
                        "127.0.0.1:" + std::to_string(options.loopbackPort) +
                            " does not answer: " + r.error + ".",
                        "Restart Keyvio Utility.");
        std::string verdict =
            "127.0.0.1:" + std::to_string(options.loopbackPort) + " is bound and answers";
        // A port other than the configured one is still a pass, since the program has moved on to
        // it; the verdict only mentions it.
        if (options.loopbackPort != Settings().serverPort() && Settings().serverPort() > 0)
            verdict +=
                " (the configured port " + std::to_string(Settings().serverPort()) + " was taken)";
        return Pass(kCheckLoopback, verdict + ".");
    }
    const int32_t port = Settings().serverPort();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    if (PortFree(port)) return Pass(kCheckLoopback, where + " is free for the program to bind.");
    // Held: by a running Keyvio Utility of this user (which holds its instance lock), or by
    // another program; the program then listens on the next free port and tells the server so.
    HttpResult r = HttpGet("http://" + where + "/", options);
    const PortHolder holder = ListeningHolder(port);
    // When the tables name no holder there is nothing to speak against this user, so the decision
    // is left to the instance lock and the HTTP answer.
    const bool ours = !holder.found || holder.uid == ::geteuid();
    // All signs have to agree: the lock is held, the port answers, the owner fits, and the process
    // name, where it could be read, begins with "keyvio". Otherwise a foreign program on the port
    // would pass as the utility while the utility listens elsewhere.
    if (OtherInstanceRunning() && r.code == CURLE_OK && ours &&
        (holder.program.empty() || holder.program.rfind("keyvio", 0) == 0))
        return Pass(kCheckLoopback, where + " is bound by the running Keyvio Utility and answers.");
    // Built up as far as the holder is known, for example "demo (process 812) of this user".
    std::string who = "another program";
    if (holder.found) {
        who = holder.program.empty() ? "a program" : holder.program;
        if (holder.pid > 0) who += " (process " + std::to_string(holder.pid) + ")";
        who += holder.uid == ::geteuid() ? " of this user" : " of user " + UserName(holder.uid);
    }
    // Searches upward from the next port: with 9000 and 9001 taken and 9002 free it stops at 9002.
    // Reaching 65536 means that no port was left.
    int32_t next = port + 1;
    while (next <= 65535 && !PortFree(next)) ++next;
    if (next > 65535)
        return Fail(kCheckLoopback,
                    where + " is taken by " + who + ", and so is every port after it.",
                    "Close the programs that use these ports, or set ServerPort in "
                    "CardUtility.ini to a free port.");
    return Pass(kCheckLoopback, where + " is taken by " + who +
                                    "; Keyvio Utility moves on to the next free port, 127.0.0.1:" +
                                    std::to_string(next) + ", and tells the card server so.");
}

// Whether this process can open `path` so (a real open: access() would answer for the real user
// id, and root passes any mode bits in both).
bool CanOpen(const std::string& path, int flags) {
    // Opening for writing without truncation leaves the file's content alone. O_NONBLOCK keeps the
    // call from waiting on something like a pipe, and a symbolic link as the last part of the path
    // is refused.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// Takes the path and the folder as arguments and does not read the settings itself, so it can be
// run on any file. It never creates or changes anything.
DiagnosticCheck CheckSettingsFile(const std::string& path, const std::string& settingsFolder) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return Fail(kCheckSettings, path + " is not a regular file.",
                        "Move it away; the program then writes a new settings file.");
        // Reading needs the file; saving reads it, writes a new copy beside it and renames
        // that over it.
        const bool readable = CanOpen(path, O_RDONLY);
        const bool writable = CanOpen(path, O_WRONLY);
        const std::size_t slash = path.rfind('/');
        // A bare file name is looked for in the current directory.
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        const bool folderWritable = ::access(folder.c_str(), W_OK | X_OK) == 0;
        if (readable && writable && folderWritable)
            return Pass(kCheckSettings, path + " (readable and writable).");
        // One of the three conditions has failed by now. If this text stays empty the file itself
        // is fine and its folder is at fault, which the next branch reports.
        std::string missing = !readable && !writable ? "readable or writable"
                              : !readable            ? "readable"
                              : !writable            ? "writable"
                                                     : "";
        // Follows the same cases as the text above, so the chmod command in the advice grants
        // exactly what is missing.
        const char* bits = !readable && !writable ? "u+rw" : !readable ? "u+r" : "u+w";
        if (missing.empty())
            return Fail(
                kCheckSettings,
                path + " is readable, but its folder does not let the program save it.",
                "Make " + folder + " writable for your user (chmod u+rwx \"" + folder + "\").");
        std::string verdict = path + " is not " + missing + " for this user";
        verdict += !readable ? ": the program starts with its default settings and cannot save "
                               "them."
                             : ": the program cannot save its settings.";
        std::string advice = "Make it " +
                             std::string(!readable && !writable ? "readable and writable"
                                         : !readable            ? "readable"
                                                                : "writable") +
                             " for your user (chmod " + bits + " \"" + path + "\")";
        // Only a file's owner, or root, may change its mode, so the chmod advice alone would not
        // help another user.
        if (st.st_uid != ::geteuid())
            advice += ", or have its owner give it to you (it belongs to user id " +
                      std::to_string(st.st_uid) + ")";
        return Fail(kCheckSettings, verdict, advice + ".");
    }
    // Not there yet: the nearest existing folder above it must let the program create it.
    std::string folder = settingsFolder;
    // Climbs one level per step: with only "/a" there, "/a/b/c" goes to "/a/b" and then "/a",
    // where stat succeeds and fills `st`. If even the top folder is missing the name ends up
    // empty.
    while (!folder.empty() && ::stat(folder.c_str(), &st) != 0) {
        std::size_t slash = folder.rfind('/');
        folder = slash == std::string::npos || slash == 0 ? std::string() : folder.substr(0, slash);
    }
    // The empty name is tested first, because `st` describes the folder only when the last stat
    // succeeded.
    if (folder.empty() || !S_ISDIR(st.st_mode) || ::access(folder.c_str(), W_OK | X_OK) != 0)
        return Fail(
            kCheckSettings, path + " does not exist and cannot be created.",
            "Make " + (folder.empty() ? settingsFolder : folder) + " writable for your user.");
    return Pass(kCheckSettings, path + " (not written yet; can be created).");
}

namespace {

DiagnosticCheck CheckSettings() {
    return CheckSettingsFile(SettingsFileName(), SettingsFolder());
}

// Now as seconds since the epoch, by the program's clock.
std::time_t LocalNowAsUtc() {
    // Despite the name, no time zone enters the value: it counts seconds from the epoch and can be
    // subtracted directly from the server's GMT date.
    return std::chrono::system_clock::to_time_t(platform::Clock().now());
}

// A card session asked for on a handle of the report's own: the session, or the server's
// refusal ("Time is not the current day number") and its reply date.
struct SessionAttempt {
    // At most one of `session`, `refusal` and `failure` is filled. `dateHeader` is kept beside any
    // of them, so even a refused request can supply the server's time.
    std::unique_ptr<TCardSession> session;
    std::string refusal;     // the reply's text after "ERROR:", when the server refused
    std::string failure;     // why no reply was had
    std::string dateHeader;  // of the reply
};

SessionAttempt AskCardSession(const std::string& serverURL, const CardFacts& card,
                              const DiagnosticsOptions& options) {
    SessionAttempt attempt;
    std::string sn;
    // The number goes to the server without its blanks: "12 345" is sent as "12345".
    for (char c : card.sn)
        if (c != ' ') sn.push_back(c);
    // Taken once and used both for the Time field and for reading the reply, so that the request
    // and the session refer to the same moment.
    const double now = LocalDayNumber(platform::Clock().now());
    const TPostData fields{"CardSN=" + sn,
                           "CardIssuerCode=" + BytesToHex(card.issuerCode),
                           "CardCMCCode=" + BytesToHex(card.cmcCode),
                           "CardUtil3HTTPPort=" + std::to_string(Settings().serverPort()),
                           std::string("CardUtilVersion=") + ProgramVersion(),
                           "Time=" + FormatDayNumber(now)};
    std::string form;
    // Each field is split at its first equals sign and both halves are encoded separately, so a
    // further equals sign or an ampersand inside a value cannot break the form.
    for (const std::string& f : fields) {
        const std::size_t eq = f.find('=');
        if (!form.empty()) form += '&';
        form += QueryValueEncode(f.substr(0, eq)) + "=" + QueryValueEncode(f.substr(eq + 1));
    }
    HttpResult r = HttpGet(serverURL + "/sc/startsession", options, form);
    attempt.dateHeader = r.dateHeader;
    if (r.code != CURLE_OK || r.status < 200 || r.status > 299) {
        attempt.failure = r.code == CURLE_OK ? "HTTP status " + std::to_string(r.status) : r.error;
        return attempt;
    }
    // A refusal comes as an ordinary 2xx reply whose text starts with "error" in any case. "ERROR:
    // Time is not the current day number" loses the word, the colon and the blank, leaving the
    // reason alone.
    if (Lower(r.body.substr(0, 5)) == "error") {
        std::string reason = r.body.substr(5);
        while (!reason.empty() && (reason.front() == ':' || reason.front() == ' '))
            reason.erase(0, 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
            reason.pop_back();
        // The text is the server's and ends up in the report, so it is cut to 300 characters and
        // passed through PrintableText.
        attempt.refusal = PrintableText(reason.substr(0, 300));
        return attempt;
    }
    attempt.session = ParseCardSessionReply(r.body, now);
    if (!attempt.session) attempt.failure = "the server's reply is not a card session";
    return attempt;
}

// Lowers the text first, so "Time is not the current day number" matches on "time".
bool MentionsTime(const std::string& refusal) {
    const std::string lower = Lower(refusal);
    return lower.find("time") != std::string::npos || lower.find("clock") != std::string::npos ||
           lower.find("day number") != std::string::npos;
}

DiagnosticCheck CheckClock(const DiagnosticsOptions& options, const CardFacts& card,
                           const ServerFacts& server) {
    const double tolerance = static_cast<double>(options.clockTolerance.count());
    const char* advice =
        "Set the computer's clock right (turn on network time: timedatectl set-ntp true).";
    // A positive offset means that this computer is ahead. An offset exactly at the tolerance
    // still passes.
    auto verdict = [&](double offset, const std::string& source, const std::string& refusal) {
        std::string text =
            "Offset from the server's time " + FormatOffset(offset) + " (" + source + ")";
        if (!refusal.empty()) text += "; the server refused the card session: \"" + refusal + "\"";
        text += ".";
        // A refusal over the time fails the check even when the measured offset is within the
        // tolerance, because the server has the last word on what it accepts.
        const bool refusedForTime = !refusal.empty() && MentionsTime(refusal);
        return std::fabs(offset) <= tolerance && !refusedForTime ? Pass(kCheckClock, text)
                                                                 : Fail(kCheckClock, text, advice);
    };
    // Sharing ownership keeps the program's session alive for the length of the check. The sources
    // of the server's time are tried from here on in order: a session, a reply date, then the bare
    // refusal.
    std::shared_ptr<TCardSession> session = options.session;
    std::string refusal, failure, dateHeader = server.dateHeader;
    // A session is requested only outside the program, and only with a card number and a server
    // that answered. Inside the program a missing session is not replaced by one of the report's
    // own.
    if (!session && !options.insideProgram && card.present && !card.sn.empty() &&
        !server.url.empty()) {
        SessionAttempt attempt = AskCardSession(server.url, card, options);
        if (attempt.session) session = std::move(attempt.session);
        refusal = attempt.refusal;
        failure = attempt.failure;
        // The date of the session reply is the fresher one, so it takes the place of the date from
        // the server check.
        if (!attempt.dateHeader.empty()) dateHeader = attempt.dateHeader;
    }
    if (session)
        return verdict(SessionClockOffsetSeconds(*session, LocalMinusUtc()), "card session", "");
    // The header has whole seconds only: 784111780 here against 784111777 there gives an offset of
    // +3.0 s.
    if (auto serverTime = ParseHttpDate(dateHeader)) {
        const double offset = std::difftime(LocalNowAsUtc(), *serverTime);
        return verdict(offset, "the server's reply date; no card session", refusal);
    }
    if (!refusal.empty()) {
        // No time of the server's own: its refusal is what the report can tell.
        if (MentionsTime(refusal))
            return Fail(kCheckClock,
                        "The server refused the card session: \"" + refusal +
                            "\". This computer's clock or date is wrong by the server's.",
                        advice);
        return Skip(kCheckClock,
                    "Not checked: the server refused the card session: \"" + refusal + "\".",
                    "The refusal is not about the clock; the status log has the program's own "
                    "attempt (Help > View Status Log).");
    }
    if (server.url.empty())
        return Skip(kCheckClock, "Not checked: no server time available.",
                    "Fix the server connection first.");
    if (!card.present || card.sn.empty())
        return Skip(kCheckClock,
                    "Not checked: the server sends no time of its own, and no card session "
                    "could be opened without a card.",
                    options.insideProgram
                        ? "Insert the card; the program's card session carries the server's time."
                        : "Insert the card so that a card session can be opened.");
    return Skip(kCheckClock,
                "Not checked: no card session (" + (failure.empty() ? "no reply" : failure) +
                    ") and no time in the server's replies.",
                "Fix the card server check first.");
}

// What the program saw of the card-manager page it opened last (inside the program only).
DiagnosticCheck CheckPage() {
    // A page not yet opened, still awaited or given up with its card is no failure, so these
    // states pass. The two failing states hand on the page watch's own text as advice.
    const PageWatch& watch = ThePageWatch();
    switch (watch.reach()) {
        case PageReach::notOpened:
            return Pass(kCheckPage, "Not opened in this run yet (it opens when a card is read).");
        case PageReach::awaiting:
            return Pass(kCheckPage, "Opened; its first request is awaited.");
        case PageReach::connected:
            return Pass(kCheckPage, "Opened and connected to this program.");
        case PageReach::cancelled:
            return Pass(kCheckPage, "Opened; the card was taken out since.");
        case PageReach::assetsOnly:
            return Fail(kCheckPage, "Its images reach this program, its connection script did not.",
                        watch.reachText());
        case PageReach::nothing:
            return Fail(kCheckPage, "Nothing of it reached this program.", watch.reachText());
    }
    return Skip(kCheckPage, "Unknown.", "");
}

}  // namespace

// A skipped check counts as not passed, and a report without any checks has not passed either.
bool DiagnosticReport::allPassed() const {
    for (const auto& c : checks)
        if (c.outcome != CheckOutcome::pass) return false;
    return !checks.empty();
}

// The pointer leads into `checks` and is good only until that vector changes. With equal titles
// the first one is returned.
const DiagnosticCheck* DiagnosticReport::find(const std::string& title) const {
    for (const auto& c : checks)
        if (c.title == title) return &c;
    return nullptr;
}

// Each tag is six characters wide, and the advice line is indented by the same six so that it
// stands under the title.
std::string DiagnosticReport::text() const {
    std::string out;
    for (const auto& c : checks) {
        out += c.outcome == CheckOutcome::pass   ? "PASS  "
               : c.outcome == CheckOutcome::fail ? "FAIL  "
                                                 : "SKIP  ";
        out += c.title + ": " + c.verdict + "\n";
        if (c.outcome != CheckOutcome::pass && !c.advice.empty())
            out += "      What to do: " + c.advice + "\n";
    }
    return out;
}

// The order is part of how it works: CheckCardSide and CheckServer fill the facts that CheckClock
// reads, so neither may be moved behind it.
DiagnosticReport RunDiagnostics(const DiagnosticsOptions& options) {
    DiagnosticReport report;
    // An exception ends the run but not the report: the lines gathered so far stay, followed by a
    // failed one that says why it stopped.
    try {
        CardFacts card;
        ServerFacts server;
        CheckCardSide(report, options, card);
        CheckServer(report, options, server);
        report.checks.push_back(CheckLoopback(options));
        for (auto& c : CheckBrowserPolicies(
                 options.browserPlaces ? *options.browserPlaces : SystemBrowserPolicyPlaces(),
                 PolicyOrigins(Settings().serverURL(), Settings().failOverServers()))) {
            // Without a policy the user's own answer decides; a Block given once stays.
            if (c.outcome == CheckOutcome::fail) c.advice += " " + UndoBlockText(c.title);
            report.checks.push_back(std::move(c));
        }
        report.checks.push_back(CheckSettings());
        report.checks.push_back(CheckClock(options, card, server));
        if (options.insideProgram) report.checks.push_back(CheckPage());
    } catch (const std::exception& e) {
        report.checks.push_back(
            Fail("Diagnostics", std::string("stopped: ") + e.what(), "Run the diagnostics again."));
    } catch (...) {
        report.checks.push_back(
            Fail("Diagnostics", "stopped on an unexpected error.", "Run the diagnostics again."));
    }
    return report;
}

std::string ShortenSecret(const std::string& secret) {
    return ShortSecret(secret);
}

// Everything before the at sign of the host part gives way to three dots: "u:p@h/x" behind the
// scheme becomes "...@h/x". A text without "://" or without credentials comes back unchanged.
std::string ShortenURLCredentials(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::size_t hostStart = scheme + 3;
    std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    // The search runs backward from the end of the host part, so an at sign in the path or query
    // is ignored, and one inside a password does not leave the rest of the password visible.
    std::size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + "...@" + url.substr(at + 1);
}

// Times are in days, the result in seconds, positive when this computer is ahead. With a zone 6
// hours ahead, 21600 s are 0.25 days: a baseTime of 100.75 becomes 100.5, and against a gmtTime of
// 100.5 the offset is 0. A baseTime of 100.751 gives 86.4 s.
double SessionClockOffsetSeconds(const TCardSession& session, std::chrono::seconds localMinusUtc) {
    // baseTime is local; the server's gmtTime is universal time: bring both to universal time.
    const double localAsUtc =
        session.baseTime - static_cast<double>(localMinusUtc.count()) / 86400.0;
    return (localAsUtc - session.gmtTime) * 86400.0;
}

// Works on bytes already read and touches no card. `valid` is set only at the very end; on an
// earlier return `problem` holds a full sentence ending, which CheckDirectory puts straight into
// its verdict.
DirectoryHeaderInfo DecodeDirectory(const std::string& d) {
    DirectoryHeaderInfo info;
    if (d.size() < 4) {
        info.problem = "the header is shorter than 4 bytes.";
        return info;
    }
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(d[i]); };
    const int end = byte(0);
    // The directory must reach past its four header bytes, and 255 is not accepted as an offset,
    // so 4 to 254 remain.
    if (end >= 255 || end < 4) {
        info.problem = "end-of-directory offset " + std::to_string(end) + " is out of range.";
        return info;
    }
    if (d.size() < std::size_t(end) + 1) {
        info.problem = "the directory is shorter than its header says.";
        return info;
    }
    info.bytesPerSector = byte(1);
    // One byte holds both numbers: the upper half is the zone count, the lower half the sectors
    // per zone less one. 0x83 means 8 zones of 4 sectors.
    info.zones = byte(2) >> 4;
    info.sectorsPerZone = (byte(2) & 0x0F) + 1;
    const int last = byte(3);
    if (info.bytesPerSector == 0 || info.zones == 0) {
        info.problem = "the header names no sectors or no file zones.";
        return info;
    }
    // Two bytes per entry after the four of the header: an end offset of 35 gives 36 bytes and so
    // 16 entries. This count also keeps the loop below within the length checked above.
    info.entries = (end + 1 - 4) / 2;
    for (int i = 0; i < info.entries; ++i) {
        const int position = 4 + 2 * i;   // 0-based offset of the entry's location byte
        // With a last-in-use value of 9 the entries at 4 and 6 are looked at, and the one at 8
        // ends the loop because its second byte is at 9. Of those looked at, an entry whose second
        // byte is 0xFF is not counted as in use.
        if (position + 1 >= last) break;  // only entries below the last-in-use offset count
        if (byte(position + 1) != 0xFF) ++info.inUse;
    }
    info.valid = true;
    return info;
}

}  // namespace keyvio
