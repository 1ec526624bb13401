// Fuzzes the loopback command server's request handling without a socket: the input's first
// byte chooses the program state (a card or none, a card session, card information, a raised
// error), the rest is one connection's raw bytes, read by the server's own request reading and
// answered by its handler. Every reply must be well formed, and no command that needs the
// card session may be carried out for a request without the session's SID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "card/Keyvio.h"
#include "localserver/CommandServer.h"
#include "localserver/LoopbackServer.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "server/ServerTypes.h"
#include "server/WebClient.h"
#include "settings/Settings.h"
#include "update/UpdateCheck.h"

using namespace keyvio;

namespace {

constexpr const char* kSid = "0123456789ABCDEF0123456789ABCDEF";

enum StateBits : uint8_t { kCard = 1, kSession = 2, kCardInfo = 4, kError = 8 };

bool IsSubmitCommand(const std::string& action) {
    for (const char* a : {"AutoRenewBit", "CardDiagBit", "SendARKeyBit", "SendVersion",
                          "UploadFatBit", "SendLogsBit", "CheckForUpdateBit", "ShutDown",
                          "CardTransactionBit"})
        if (action == a) return true;
    return false;
}

// The replies start with a status line of HTTP/1.1 and a three-digit code.
bool RepliesWellFormed(const std::string& out) {
    if (out.empty()) return true;
    if (out.size() < 12 || out.rfind("HTTP/1.1 ", 0) != 0) return false;
    for (std::size_t i = 9; i < 12; ++i)
        if (out[i] < '0' || out[i] > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static std::string home;
    char pattern[] = "/tmp/keyvio-fuzz-local-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    home = pattern;
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    GlobalStatusLog().setEchoToStderr(false);
    // Commands that reach a server or the update site are refused at once on a closed port.
    SetCurrentServerURL("https://127.0.0.1:9/lbs");
    Settings().setValue(kUpdateURLKey, "https://127.0.0.1:9/updates/fmcardutility.xml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t state = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::shared_ptr<TKeyvio> card;
    if (state & kCard) {
        card = std::make_shared<TKeyvio>();
        card->setCardStatus("Writing %SID% at %SERVER_URL%, %CSS_URL%*");
    }
    SetCurrentCard(card);
    std::shared_ptr<TCardSession> session;
    if (state & kSession) {
        session = std::make_shared<TCardSession>();
        session->sessionID = kSid;
    }
    SetCurrentCardSession(session);
    SetCurrentCardInfo((state & kCardInfo) ? std::make_shared<TCardInfo>() : nullptr);
    SetRaisedError((state & kError) ? "Card full." : "");

    auto handler = [&](const TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& res) {
        IdHTTPServer1CommandGet(req, res);
        // A command of the card session is only ever carried out for that session's SID.
        if (req.Param("Type") == "Submit" && IsSubmitCommand(req.Param("Action")) &&
            (!session || req.Param("SID") != session->sessionID) && res.ResponseNo != 403)
            std::abort();
        if (res.ResponseNo < 100 || res.ResponseNo > 599) std::abort();
    };
    const std::string out = LoopbackServer::serveBytes(bytes, handler);
    if (!RepliesWellFormed(out)) std::abort();

    SetCurrentCard(nullptr);
    SetCurrentCardSession(nullptr);
    SetCurrentCardInfo(nullptr);
    GlobalMessageQueue().clear();
    return 0;
}
