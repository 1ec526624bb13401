#include "localserver/CommandServer.h"

#include <memory>
#include <mutex>
#include <utility>

#include "card/CardState.h"
#include "card/Keyvio.h"
#include "cardfs/CardUploads.h"
#include "cardfs/CardWiring.h"
#include "localserver/Assets.h"
#include "localserver/LocalSession.h"
#include "messages/MessageQueue.h"
#include "messages/Secrets.h"
#include "messages/StatusLog.h"
#include "platform/BuildInfo.h"
#include "renewal/AutoRenewal.h"
#include "renewal/HardwareKey.h"
#include "server/WebClient.h"
#include "transactions/TransactionThread.h"
#include "update/UpdateCheck.h"
#include "update/UpdateSite.h"

namespace keyvio {

namespace {

std::mutex gHooksLock;
CommandServerHooks gHooks;

void Status(const std::string& text) {
    PostStatus(text, true, true);
}
void Error(const std::string& text) {
    PostLoggedError(text);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// A text as a double-quoted script string inside the page: quotes, backslashes and anything
// that could end the script element or start markup are written as escapes.
std::string ScriptString(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' ||
            c == 0x7F) {
            out += "\\u00";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Where the placeholders of a text go: the page (HTML, each placeholder escaped for the
// attribute, text or script string it stands in), or the status text, which the page shows
// as text.
enum class FillFor { Page, StatusText };

// The placeholders shared by the page and the status text, in their order.
std::string Fill(std::string text, const std::string& sid, FillFor target) {
    // Most status texts hold no placeholder: they are sent as they are, without building the
    // server's URLs for nothing (the page polls the status text continuously).
    if (text.find('%') == std::string::npos) return text;
    const bool page = target == FillFor::Page;
    const auto attribute = [page](const std::string& v) { return page ? HtmlEscape(v) : v; };
    const auto script = [page](const std::string& v) { return page ? ScriptString(v) : v; };
    const std::string server = CurrentServerURL();
    // The SID enters the style-sheet URL percent-encoded: it can neither end the attribute nor
    // add a query field.
    ReplaceAll(text, "%KEYVIO_MANAGER%", attribute("Keyvio Manager"));
    ReplaceAll(text, "%CSS_URL%",
               attribute(server + "/../include.php?filetype=css&cardutility=1&SID=" +
                         QueryValueEncode(sid)));
    ReplaceAll(text, "%SERVER_URL%", attribute(server));
    ReplaceAll(text, "%IMAGES_URL%", attribute(ImagesBaseURL()));
    ReplaceAll(text, "%CARD_STATUS%", attribute("Keyvio Utility Status"));
    ReplaceAll(text, "%READY%", script("Connected."));
    ReplaceAll(text, "%NOT_CONNECTED%", script("Not Connected."));
    ReplaceAll(text, "%CARD_SESSION_TERMINATED%", script("Card session terminated."));
    ReplaceAll(text, "%SID%", HtmlEscape(sid));
    return text;
}

bool Is(const TIdHTTPRequestInfo& req, const char* action, const char* type) {
    return req.Param("Action") == action && req.Param("Type") == type;
}

void Forbid(TIdHTTPResponseInfo& res) {
    res.ResponseNo = 403;
}

void Yes(TIdHTTPResponseInfo& res) {
    ServeTransparentGif(res);
}

// The card file system of `card`, when it is still the current one.
std::shared_ptr<TCardFileSystem> FileSystemOf(const std::shared_ptr<TKeyvio>& card) {
    auto fs = CurrentCardFileSystem();
    if (!fs || CurrentCardFileSystemCard() != card) return nullptr;
    return fs;
}

bool CardGone(const std::shared_ptr<TKeyvio>& card) {
    return !card || CurrentCard() != card || !card->stillInserted();
}

void AutoRenewBit(TIdHTTPResponseInfo& res) {
    auto card = CurrentCard();
    if (!card) return Forbid(res);
    Status("Server has asked us to schedule auto renewal. Scheduling...");
    if (CardGone(card)) {
        Forbid(res);
        Error("Card removed.");
        return;
    }
    if (scheduleAutoRenewal(*card)) return Yes(res);
    Forbid(res);
    Error("Failed to schedule auto renew.");
}

void CardDiagBit(const std::string& sid, TIdHTTPResponseInfo& res) {
    auto card = CurrentCard();
    if (!card) {
        Forbid(res);
        Error("Card removed.");
        return;
    }
    Status("Server has asked us to run card diagnostics. Running...");
    bool ok = false;
    if (auto fs = FileSystemOf(card)) {
        ok = fs->readFAT(true, sid);
        // A directory loaded earlier (the insertion reads it) is not loaded again; the check
        // then runs on that copy, so the diagnostics report what they found rather than a
        // failure for every card whose directory is already known.
        if (!ok) {
            auto fat = fs->fat();
            if (fat && IsCompletelyLoaded(*fat)) ok = fs->mapFreeSpace(sid);
        }
    }
    if (!ok) {
        res.ResponseNo = 403;
        Error("Failed card config check.");
    }
    Status("Completed card config check.");
    ServeTransparentGif(res);
}

void SendARKeyBit(const std::string& sid, TIdHTTPResponseInfo& res) {
    Status("Sending ARKeys to server...");
    const std::string hardwareKey = HardwareKey();
    const std::string secretKey = RandomCharacters(16);
    RememberSecret(secretKey);
    if (WebClient().sendARKey(hardwareKey, secretKey, sid)) {
        Status("Server received ARKey.");
        return Yes(res);
    }
    Error("Failed to send ARKey.");
    Forbid(res);
}

void UploadFatBit(const std::string& sid, TIdHTTPResponseInfo& res) {
    Status("Uploading card file directory to server...");
    auto card = CurrentCard();
    if (!card) {
        Error("Failed to upload card file directory. Card removed.");
        return Forbid(res);
    }
    auto fs = FileSystemOf(card);
    std::shared_ptr<TFat> fat;
    if (fs) {
        auto session = CurrentCardSession();
        fs->readFAT(false, session ? session->sessionID : std::string());
        fat = fs->fat();
    }
    if (!fat) {
        Error("Failed to upload card file directory. Failed to read FAT.");
        return Forbid(res);
    }
    if (uploadFAT(WebClient(), fat.get(), CardPageSize.load(), sid)) {
        Status("Server received card file directory.");
        return Yes(res);
    }
    Error("Failed to upload card file directory.");
    Forbid(res);
}

void SendLogsBit(TIdHTTPResponseInfo& res) {
    Status("Uploading status log to server...");
    if (WebClient().sendStatusLog(GlobalStatusLog().lines())) {
        Status("Server received status log.");
        return Yes(res);
    }
    Error("Failed to send status log.");
    Forbid(res);
}

// A page asking again (or many times at once) while a check runs gets the same answer without
// a second check.
void CheckForUpdateBit(TIdHTTPResponseInfo& res) {
    static std::mutex starting;
    {
        std::lock_guard<std::mutex> guard(starting);
        // A program that does not update itself (package manager, no update site) starts none.
        if (SelfUpdateState() == TSelfUpdate::suOn && UpdateChecks().Running() == 0) {
            Status("Checking for update...");
            StartUpdateCheck(true);
        }
    }
    Yes(res);
}

void ShutDown(TIdHTTPResponseInfo& res) {
    res.CacheControl = "no-cache";
    res.ContentText = "OK";
    Status("Shutting down...");
    ServeTransparentGif(res);
    std::function<void()> terminate;
    {
        std::lock_guard<std::mutex> guard(gHooksLock);
        terminate = gHooks.requestTermination;
    }
    if (terminate) terminate();
}

void CardTransactionBit(const TIdHTTPRequestInfo& req, const std::string& sid,
                        TIdHTTPResponseInfo& res) {
    if (!CurrentCardSession() || !CurrentCardInfo() || !CurrentCard()) return Forbid(res);
    Status("Starting card transaction...");
    const std::string transactionID = req.Param("TransactionID");
    const std::string sendFat = req.Param("SendFat");
    bool sendFAT = true;
    if (!sendFat.empty()) {
        std::string lower;
        for (char c : sendFat)
            lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        sendFAT = lower == "true";
    }
    StartCardTransactionThread(transactionID, sendFAT, sid);
    Yes(res);
}

}  // namespace

void SetCommandServerHooks(CommandServerHooks hooks) {
    std::lock_guard<std::mutex> guard(gHooksLock);
    gHooks = std::move(hooks);
}

void ServeTransparentGif(TIdHTTPResponseInfo& res) {
    res.ContentStream = TransparentGif();
    res.ContentType = "image/gif";
    res.CacheControl = "no-cache";
}

std::string ImagesBaseURL() {
    // scheme://host[:port]/... of the server in use; the images come from the same host.
    const std::string server = CurrentServerURL();
    std::string host;
    const std::size_t scheme = server.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        host = server.substr(start, server.find_first_of("/?#", start) - start);
    }
    if (host.empty()) host = "127.0.0.1";
    return "http://" + host + "/imgs";
}

std::string CardManagerPageText(const std::string& sid) {
    return Fill(CardManagerTemplate(), sid, FillFor::Page);
}

std::string CardStatusText(const std::string& sid) {
    auto card = CurrentCard();
    if (!card) return "Invalid or missing Keyvio";
    return Fill(card->cardStatus(), sid, FillFor::StatusText);
}

void IdHTTPServer1CommandGet(const TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& res) {
    const std::string& path = req.Document;
    if (path == "/cardmanager.html") {
        res.ResponseNo = 200;
        res.ContentType = "text/html; charset=utf-8";
        res.ContentText = CardManagerPageText(req.Param("SID"));
        return;
    }
    if (path == "/connection-min.js") {
        res.ResponseNo = 200;
        res.ContentType = "application/javascript";
        res.ContentStream = YuiScriptBytes();
        return;
    }
    if (path == "/loader.gif") {
        res.ResponseNo = 200;
        res.ContentType = "image/gif";
        res.ContentStream = LoaderGif();
        return;
    }
    const std::string action = req.Param("Action");
    const std::string type = req.Param("Type");
    if (action.empty() || type.empty()) return Forbid(res);

    if (Is(req, "SessionID", "View")) {
        res.CacheControl = "no-cache";
        res.ContentText = getLocalSessionID();
        return;
    }
    if (Is(req, "CardInsertedBit", "View")) {
        if (CurrentCard()) return Yes(res);
        return Forbid(res);
    }
    if (Is(req, "ErrorBit", "View")) {
        if (TakeRaisedError().empty()) return Forbid(res);
        return Yes(res);
    }
    if (Is(req, "CardReadyBit", "View")) {
        if (CardTransactionThreadIdle()) return Yes(res);
        return Forbid(res);
    }
    const std::string sid = req.Param("SID");
    if (Is(req, "Status", "View")) {
        res.CacheControl = "no-cache";
        res.ContentText = CardStatusText(sid);
        return;
    }

    auto session = CurrentCardSession();
    if (sid.empty() || !session || sid != session->sessionID) return Forbid(res);

    if (type != "Submit") return;
    if (action == "AutoRenewBit") return AutoRenewBit(res);
    if (action == "CardDiagBit") return CardDiagBit(sid, res);
    if (action == "SendARKeyBit") return SendARKeyBit(sid, res);
    if (action == "SendVersion") {
        res.CacheControl = "no-cache";
        res.ContentText = ProgramVersion();
        return;
    }
    if (action == "UploadFatBit") return UploadFatBit(sid, res);
    if (action == "SendLogsBit") return SendLogsBit(res);
    if (action == "CheckForUpdateBit") return CheckForUpdateBit(res);
    if (action == "ShutDown") return ShutDown(res);
    if (action == "CardTransactionBit") return CardTransactionBit(req, sid, res);
}

}  // namespace keyvio
