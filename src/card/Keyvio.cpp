#include "Keyvio.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "card/HeldState.h"
#include "messages/MessageQueue.h"
#include "pcsc/PCSCConnector.h"
#include "server/Bytes.h"
#include "server/WebClient.h"
#include "settings/Settings.h"

namespace keyvio {

namespace {
// The explicit length keeps the second byte: built from the bare literal, the string would end at
// the zero.
const std::string kOK("\x90\x00", 2);

// A setting that is not hex or not exactly three bytes falls back to the default, because the
// verify command announces a length of 3. The default is dereferenced unchecked, so it must itself
// be valid hex.
std::string PasswordSetting(const char* key, const char* def) {
    std::string hex = Settings().value(key, def);
    auto bytes = HexToBytes(hex);
    if (!bytes || bytes->size() != 3) bytes = HexToBytes(def);
    return *bytes;
}

// Takes ints so that values such as 0xB6 and masked expressions need no cast, and keeps zero
// bytes.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}
}  // namespace

std::shared_ptr<TKeyvio> CurrentCard() {
    return TheCardContext().card();
}

void SetCurrentCard(std::shared_ptr<TKeyvio> card) {
    TheCardContext().setCard(std::move(card));
}

CardIdentity CurrentCardIdentity() {
    return TheCardContext().identity();
}

void SetCurrentCardIdentity(const CardIdentity& id) {
    TheCardContext().setIdentity(id);
}

CardPasswords CurrentCardPasswords() {
    return {PasswordSetting("TerminatePassword", kDefaultTerminatePassword),
            PasswordSetting("CardPassword1", kDefaultCardPassword1),
            PasswordSetting("CardPassword2", kDefaultCardPassword2)};
}

std::string TKeyvio::transmit(const std::string& apdu) {
    TPCSCConnector* pcsc = CurrentPCSCConnector();
    if (!pcsc) return {};
    // A bound object passes its insertion along with the command; 0 means unbound and uses the
    // plain call.
    if (insertion_ != 0) return pcsc->GetResponseFromCard(apdu, insertion_);
    return pcsc->GetResponseFromCard(apdu);
}

bool TKeyvio::stillInserted() const {
    if (insertion_ == 0) return true;
    TPCSCConnector* pcsc = CurrentPCSCConnector();
    return pcsc && pcsc->ConnectionNumber() == insertion_;
}

std::string TKeyvio::readConfig(uint8_t address, uint8_t length) {
    std::string r = transmit(Bytes({0x00, 0xB6, 0x00, address, length}));
    if (r.size() != std::size_t(length) + 2 || r.compare(length, 2, kOK) != 0) return {};
    return r.substr(0, length);
}

std::string TKeyvio::getCardATR() {
    TPCSCConnector* pcsc = CurrentPCSCConnector();
    return pcsc ? pcsc->AttrCardATR() : std::string();
}

// Needs at least seven bytes, since d[3] to d[6] are read unchecked. Example: first byte 'A' and
// bytes 3 to 6 of 39 30 00 00 give 0x3039 = 12345, hence "A000012345".
std::string SerialNumberFromIdentification(const std::string& d) {
    uint32_t n = static_cast<uint8_t>(d[3]) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(d[4])) << 8) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(d[5])) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(d[6])) << 24);
    // Nine digits is a minimum: a 32-bit number can take ten, which still fits with the
    // terminator.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%9.9u", n);
    std::string text = std::string(1, d[0]) + digits;
    // Trim blanks and control characters at both ends, drop inner blanks, upper-case letters.
    auto isTrim = [](unsigned char c) { return c <= 0x20 || c == 0x7F; };
    std::size_t b = 0, e = text.size();
    while (b < e && isTrim(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && isTrim(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ') continue;
        out.push_back(c < 0x80 ? static_cast<char>(std::toupper(c)) : static_cast<char>(c));
    }
    return out;
}

std::string TKeyvio::getCardSN() {
    std::string id = readConfig(0x19, 7);
    if (id.empty()) {
        PostLoggedError("Failed to read Keyvio serial number.");
        return {};
    }
    return SerialNumberFromIdentification(id);
}

std::string TKeyvio::getCardIssuerCode() {
    std::string code = readConfig(0x40, 0x10);
    if (code.empty()) PostLoggedError("Failed to read card issuer code.");
    return code;
}

std::string TKeyvio::getCMCCode() {
    std::string code = readConfig(0x0C, 2);
    if (code.empty()) PostLoggedError("Failed to read CMC code.");
    return code;
}

// Returns 0 to 8, the number of leading one-bits, or -1 when the read failed and -2 when the byte
// is not such a run.
int32_t TKeyvio::getCardAccessAttemptCount() {
    std::string b = readConfig(0x60, 1);
    if (b.empty()) return -1;
    uint8_t v = static_cast<uint8_t>(b[0]);
    // Valid values are a run of one-bits from the top: FF, FE, FC ... 80, 00.
    int ones = 0;
    while (ones < 8 && (v & (0x80 >> ones))) ++ones;
    // Rebuilds the byte that this many ones should give. F8 counts 5, and 0xFF00 >> 5 cut to a
    // byte is F8, so it passes; FA also counts 5 but differs from F8 and yields -2.
    uint8_t expected = static_cast<uint8_t>(0xFF00 >> ones);
    if (v != expected) return -2;
    return ones;
}

std::string TKeyvio::getCi(int32_t keyIndex) {
    // Key blocks lie 16 bytes apart: index 0 reads at 0x50, index 2 at 0x70. The 64-bit product
    // cannot overflow before it is cut to one byte.
    uint8_t address = static_cast<uint8_t>((0x50 + 16 * static_cast<int64_t>(keyIndex)) & 0xFF);
    std::string ci = readConfig(address, 8);
    if (ci.empty()) PostLoggedError("Failed to read card Ci.");
    return ci;
}

// An unreadable flag counts as terminated; only a byte of FF that was really read means the card
// is not.
bool TKeyvio::isTerminated() {
    std::string b = readConfig(0xB4, 1);
    if (b.empty()) return true;
    return static_cast<uint8_t>(b[0]) != 0xFF;
}

bool TKeyvio::setTerminated(bool value) {
    const std::string verify = Bytes({0x00, 0xBA, 0x10, 0x00, 0x03});
    CardPasswords pw = CurrentCardPasswords();
    // The verify and the check that follows are one unit on the card.
    TPCSCConnector* pcsc = CurrentPCSCConnector();
    if (!pcsc) return false;
    // Held until return. It must be recursive, because the transmit calls below take the same lock
    // again on this thread.
    std::unique_lock<std::recursive_mutex> unit(pcsc->CardExchangeLock());
    if (value) {
        if (isTerminated()) return false;
        // Here 69 00, the rejection, is the expected answer and 90 00 would be a failure. The flag
        // is then read again to confirm the effect.
        if (transmit(verify + pw.terminating) != Bytes({0x69, 0x00})) return false;
        return isTerminated();
    }
    if (!isTerminated()) return false;
    // The second password is tried only if the first is refused. Once the first is accepted, the
    // flag alone decides the result.
    if (transmit(verify + pw.first) == kOK) return !isTerminated();
    if (transmit(verify + pw.second) != kOK) {
        PostLoggedError("Failed to unterminate card. Card error.");
        return false;
    }
    if (!isTerminated()) return true;
    PostLoggedError("Failed to unterminate card.");
    return false;
}

bool TKeyvio::clearEncryption() {
    // After a crypto reset the card answers reads in clear: the authentication in force is
    // gone, and clear bytes must not be sent for decryption. A refused reset says nothing
    // about what the card does now.
    if (HeldCardState().cryptoResetAnswered(transmit(Bytes({0x00, 0xB8, 0x00, 0x00})))) return true;
    PostLoggedError("Failed to reset card encryption.");
    return false;
}

bool TKeyvio::setUserZone(int32_t zone, const std::string& sessionID) {
    if (zone == CurrentUserZone) return true;
    // Forgotten before the card is asked, and set again only after both card and server accept. A
    // failure at either step therefore makes the next call select the zone afresh instead of
    // returning early.
    CurrentUserZone = -1;
    std::string r = transmit(Bytes({0x00, 0xB4, 0x03, zone & 0xFF}));
    if (r != kOK) {
        PostLoggedError("Failed to set user zone: " + std::to_string(zone) + ". Card error.");
        std::string reader = CurrentReaderName();
        std::string upper;
        for (char c : reader)
            upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        // The dialog is kept for a present card, a zone from 0 to 15 and a reader whose name lacks
        // "SCR" in any letter case; other failures are only logged.
        if (CardPresent && zone >= 0 && zone <= 15 && upper.find("SCR") == std::string::npos)
            PostError("Failed to set user zone. The selected smartcard reader \"" + reader +
                          "\" is not compatible.\nUse a Corvane supplied smartcard reader.",
                      true, false, true, true);
        return false;
    }
    std::string reply = WebClient().postURL(CurrentServerURL() + "/sc/setuserzone",
                                            {{"UserZone", std::to_string(zone)}}, sessionID);
    // Only the 13-character prefix counts, so text after it is accepted, while a shorter or empty
    // reply simply compares unequal.
    if (reply.compare(0, 13, "SetUserZoneOK") == 0) {
        CurrentUserZone = zone;
        return true;
    }
    PostLoggedError("Server returned: " + reply + " for set user zone.");
    return false;
}

// Only a recognised size is cached; after a failed read or an unknown indicator the next call asks
// the card again.
int32_t TKeyvio::getCardPageSize() {
    if (CardPageSize >= 0) return CardPageSize;
    std::string d = readConfig(0x06, 2);
    if (d.empty()) return -1;
    // High byte first: the bytes 01 28 make 0x0128, which selects 1024.
    unsigned indicator = (static_cast<uint8_t>(d[0]) << 8) | static_cast<uint8_t>(d[1]);
    int32_t size = 0;
    const char* label = nullptr;
    switch (indicator) {
        case 0x0016:
            size = 128, label = "2K";
            break;
        case 0x0128:
            size = 1024, label = "16K";
            break;
        case 0x0256:
            size = 2048, label = "32K";
            break;
        default:
            PostLoggedError("Failed to calculate card page size. Invalid size indicator: " +
                            std::to_string(indicator));
            return -1;
    }
    PostStatus("Card page size: " + std::to_string(size), false, true);
    PostStatus(std::string("Card size: ") + label, false, true);
    CardPageSize = size;
    return size;
}

// Returns a copy made under the shared lock, so readers do not block each other and a later
// setCardStatus cannot alter the text they hold.
std::string TKeyvio::cardStatus() const {
    std::shared_lock<std::shared_mutex> guard(statusLock_);
    return FCardStatus;
}

void TKeyvio::setCardStatus(const std::string& status) {
    std::unique_lock<std::shared_mutex> guard(statusLock_);
    FCardStatus = status;
}

TRenewalFields TKeyvio::renewal() const {
    std::lock_guard<std::mutex> guard(renewalLock_);
    return renewal_;
}

void TKeyvio::setRenewal(const TRenewalFields& fields) {
    std::lock_guard<std::mutex> guard(renewalLock_);
    renewal_ = fields;
}

// Test and assignment share one lock, so no other renewal can slip in between them. A secret
// without a time, or a time without a secret, does not count as scheduled and is replaced.
bool TKeyvio::adoptRenewal(const TRenewalFields& fields) {
    std::lock_guard<std::mutex> guard(renewalLock_);
    if (!renewal_.sharedSecret.empty() && renewal_.nextRenewalDate != TDateTime{}) return false;
    renewal_ = fields;
    return true;
}

}  // namespace keyvio
