#include "SimCard.h"

namespace sim {

namespace {

// The explicit lengths matter because several status words contain a zero byte, at which a plain C
// string would end.
const Bytes kOk("\x90\x00", 2);
const Bytes kNeedChecksum("\x62\x00", 2);
const Bytes kWrongLength("\x67\x00", 2);
const Bytes kWrongPassword("\x69\x00", 2);
const Bytes kAccessDenied("\x69\x82", 2);
const Bytes kNotAllowed("\x69\x85", 2);
const Bytes kNoZone("\x69\x86", 2);
const Bytes kAuthFailed("\x69\x99", 2);
const Bytes kNoSuchZone("\x6A\x82", 2);
const Bytes kBadAddress("\x6B\x00", 2);
const Bytes kUnknownIns("\x6D\x00", 2);
const Bytes kUnknownClass("\x6E\x00", 2);
const Bytes kWrongParameters("\x6A\x86", 2);

// The longest user-zone read the card serves in one command.
constexpr std::size_t kMaxRead = 128;

// Plain char may be signed, so a byte such as 0xB4 would compare as a negative number without this
// cast.
unsigned char At(const Bytes& b, std::size_t i) {
    return static_cast<unsigned char>(b[i]);
}

// Le / Lc of 0 stands for 256, as in short APDUs.
std::size_t LengthByte(const Bytes& b, std::size_t i) {
    return At(b, i) ? At(b, i) : 256;
}

}  // namespace

// Subtracting one flips the lowest set bit and those below it, and the AND clears them. From FF
// that allows eight failures, FF, FE, FC, F8, F0, E0, C0, 80, 00; zero stays zero.
uint8_t CountDown(uint8_t counter) {
    return static_cast<uint8_t>(counter & (counter - 1));
}

// The faults are copied from profile_, not from the parameter, which has been moved from by then;
// this relies on profile_ being declared before faults_. Later changes to faults_ do not reach the
// profile handed to onChange.
SimCard::SimCard(CardProfile profile, std::function<void(const CardProfile&)> onChange)
    : profile_(std::move(profile)), faults_(profile_.faults), onChange_(std::move(onChange)) {}

Bytes SimCard::Atr() const {
    return faults_.atr.empty() ? profile_.atr : faults_.atr;
}

void SimCard::EndSession() {
    zone_ = -1;
    DropAuthentication();
    held_.reset();
}

void SimCard::Changed() {
    if (onChange_) onChange_(profile_);
}

Bytes SimCard::ConfigZone() const {
    // The zone is rebuilt on each call, so it shows the current counters and cryptograms. Each
    // replace must put in as many bytes as it takes out, or every later offset would shift.
    Bytes c(kConfigSize, static_cast<char>(0xFF));
    unsigned ind = SizeIndicator(profile_.pageSize);
    c[0x06] = static_cast<char>(ind >> 8);
    c[0x07] = static_cast<char>(ind & 0xFF);
    c.replace(0x0C, 2, profile_.cmc);
    c.replace(0x19, 7, SerialToIdentification(profile_.serial));
    c.replace(0x40, 16, profile_.issuer);
    for (int k = 0; k < CardProfile::kKeys; ++k) {
        std::size_t at = 0x50 + 16 * static_cast<std::size_t>(k);
        c[at] = static_cast<char>(profile_.counters[k]);
        c.replace(at + 1, 7, profile_.ci[k]);
    }
    c[0xB4] = static_cast<char>(profile_.terminated);
    return c;
}

std::optional<Bytes> SimCard::Process(const Bytes& apdu) {
    // Mute returns before anything else is touched, so a swallowed command leaves even a held
    // write in place.
    if (faults_.mute) return std::nullopt;
    // Whole responses are tried before status overrides, and the first matching entry wins. An
    // empty prefix matches every command.
    for (const auto& o : faults_.responses)
        if (apdu.compare(0, o.prefix.size(), o.prefix) == 0 && apdu.size() >= o.prefix.size()) {
            // The overridden command still counts as the one after a write, so the held write is
            // dropped here, as Execute would do.
            held_.reset();
            return o.response;
        }
    for (const auto& o : faults_.status)
        if (apdu.compare(0, o.prefix.size(), o.prefix) == 0 && apdu.size() >= o.prefix.size()) {
            held_.reset();
            return o.sw;
        }
    return Execute(apdu);
}

Bytes SimCard::Execute(const Bytes& apdu) {
    // A held write survives only until the command right after it.
    bool isChecksum =
        apdu.size() >= 3 && At(apdu, 0) == 0 && At(apdu, 1) == 0xB4 && At(apdu, 2) == 0x02;
    if (!isChecksum) held_.reset();
    if (apdu.size() < 4) return kWrongLength;
    if (clearWrites && At(apdu, 0) == 0x80 && At(apdu, 1) == 0xB0) return ClearWrite(apdu);
    if (At(apdu, 0) != 0x00) return kUnknownClass;
    switch (At(apdu, 1)) {
        case 0xB6:
            return ReadConfig(apdu);
        case 0xB4:
            if (At(apdu, 2) == 0x03) return SetUserZone(apdu);
            if (At(apdu, 2) == 0x02) return SendChecksum(apdu);
            return kBadAddress;
        case 0xB2:
            return ReadUserZone(apdu);
        case 0xB0:
            return WriteUserZone(apdu);
        case 0xB8:
            return VerifyCrypto(apdu);
        case 0xBA:
            return VerifyPassword(apdu);
        default:
            return kUnknownIns;
    }
}

Bytes SimCard::ReadConfig(const Bytes& apdu) {
    if (apdu.size() != 5) return kWrongLength;
    if (At(apdu, 2) != 0) return kBadAddress;
    std::size_t addr = At(apdu, 3), len = LengthByte(apdu, 4);
    // A length byte of 0 means 256, more than the whole zone, and is refused here. Address 0x50
    // with length 8 passes and returns key 0's counter and cryptogram.
    if (addr + len > kConfigSize) return kBadAddress;
    return ConfigZone().substr(addr, len) + kOk;
}

Bytes SimCard::SetUserZone(const Bytes& apdu) {
    if (apdu.size() != 4) return kWrongLength;
    int zone = At(apdu, 3);
    if (zone >= CardProfile::kZones) return kNoSuchZone;
    zone_ = zone;
    return kOk;
}

bool SimCard::ZoneOpen(int zone) const {
    // A passed stage 1 is enough here; encryption is a separate condition that writes add. With
    // keyIndex 1 for a zone, authKey_ must be 1.
    return authKey_ >= 0 && authKey_ == profile_.keyIndex[static_cast<std::size_t>(zone)];
}

Bytes SimCard::ReadUserZone(const Bytes& apdu) {
    if (apdu.size() != 5) return kWrongLength;
    if (zone_ < 0) return kNoZone;
    std::size_t addr = (std::size_t{At(apdu, 2)} << 8) | At(apdu, 3), len = LengthByte(apdu, 4);
    if (len > kMaxRead) return kWrongLength;
    // With 1024-byte pages, a 128-byte read at 0x0380 ends exactly at the page end and passes; at
    // 0x0381 it is refused.
    if (addr + len > static_cast<std::size_t>(profile_.pageSize)) return kBadAddress;
    // Zone 0 can be read without authentication, but its data is still enciphered below once
    // encryption is active.
    if (zone_ != 0 && !ZoneOpen(zone_)) return kAccessDenied;
    Bytes data = profile_.zones[static_cast<std::size_t>(zone_)].substr(addr, len);
    if (encrypted_)
        data = ApplyKeystream(encKey_, "rd", static_cast<unsigned>(zone_),
                              static_cast<unsigned>(addr), data);
    return data + kOk;
}

Bytes SimCard::WriteUserZone(const Bytes& apdu) {
    // A zero length is refused before LengthByte could turn it into 256.
    if (apdu.size() < 5 || At(apdu, 4) == 0 || apdu.size() != 5 + LengthByte(apdu, 4))
        return kWrongLength;
    if (zone_ < 0) return kNoZone;
    std::size_t addr = (std::size_t{At(apdu, 2)} << 8) | At(apdu, 3), len = LengthByte(apdu, 4);
    if (addr + len > static_cast<std::size_t>(profile_.pageSize)) return kBadAddress;
    if (!encrypted_ || !ZoneOpen(zone_)) return kAccessDenied;
    Bytes plain = ApplyKeystream(encKey_, "wr", static_cast<unsigned>(zone_),
                                 static_cast<unsigned>(addr), apdu.substr(5));
    // The match is on the start address alone, in whichever zone is selected.
    for (unsigned at : faults_.writeComplete)
        if (at == addr) {
            profile_.zones[static_cast<std::size_t>(zone_)].replace(addr, plain.size(), plain);
            Changed();
            return kOk;
        }
    // Nothing reaches the profile yet. Zone, address and plaintext are kept together because the
    // checksum covers all three.
    held_ = HeldWrite{zone_, static_cast<unsigned>(addr), plain};
    return kNeedChecksum;
}

Bytes SimCard::ClearWrite(const Bytes& apdu) {
    if (apdu.size() < 5 || At(apdu, 4) == 0 || apdu.size() != 5 + LengthByte(apdu, 4))
        return kWrongLength;
    if (zone_ < 0) return kNoZone;
    std::size_t addr = (std::size_t{At(apdu, 2)} << 8) | At(apdu, 3), len = LengthByte(apdu, 4);
    if (addr + len > static_cast<std::size_t>(profile_.pageSize)) return kBadAddress;
    profile_.zones[static_cast<std::size_t>(zone_)].replace(addr, len, apdu.substr(5));
    Changed();
    return kOk;
}

Bytes SimCard::SendChecksum(const Bytes& apdu) {
    std::optional<HeldWrite> held = std::move(held_);
    // Moving from an optional leaves it engaged, so it needs this reset. Clearing it before the
    // checks gives each write one checksum attempt, even when the command is malformed.
    held_.reset();
    if (apdu.size() != 7 || At(apdu, 3) != 0 || At(apdu, 4) != 2) return kWrongLength;
    if (!held) return kNotAllowed;
    if (apdu.substr(5) !=
        WriteChecksum(encKey_, static_cast<unsigned>(held->zone), held->address, held->plain))
        return kAuthFailed;
    profile_.zones[static_cast<std::size_t>(held->zone)].replace(held->address, held->plain.size(),
                                                                 held->plain);
    Changed();
    return kOk;
}

// The selected zone survives, so a new authentication does not require selecting it again.
void SimCard::DropAuthentication() {
    authKey_ = -1;
    encrypted_ = false;
    sessionKey_.clear();
    encKey_.clear();
}

Bytes SimCard::VerifyCrypto(const Bytes& apdu) {
    // A verify-crypto command in any but its two exact forms is refused with 6A 86 and changes
    // nothing: a reset that went wrong must never look like the 67 00 some cards answer to a
    // reset that worked.
    if (apdu.size() == 4) {  // reset crypto
        if (At(apdu, 2) != 0 || At(apdu, 3) != 0) return kWrongParameters;
        DropAuthentication();
        return faults_.resetCrypto6700 ? kWrongLength : kOk;
    }
    if (apdu.size() != 5 + 16 || At(apdu, 4) != 16 || At(apdu, 3) != 0) return kWrongParameters;
    unsigned p1 = At(apdu, 2);
    int k = static_cast<int>(p1 & 0x0F);
    // The low four bits of P1 give the key and bit 0x10 the stage, so 0x02 is stage 1 and 0x12
    // stage 2 for key 2.
    if (k >= CardProfile::kKeys || (p1 & 0xE0)) return kBadAddress;
    Bytes q = apdu.substr(5, 8), ch = apdu.substr(13, 8);
    if (!(p1 & 0x10)) {
        // Stage 1: a new attempt drops whatever authentication there was.
        DropAuthentication();
        uint8_t& counter = profile_.counters[static_cast<std::size_t>(k)];
        Bytes& ci = profile_.ci[static_cast<std::size_t>(k)];
        const Bytes& g = profile_.keys[static_cast<std::size_t>(k)];
        // At zero the key is locked: even a correct challenge is refused, and nothing here raises
        // the counter again.
        if (counter == 0) return kAuthFailed;
        if (ch != Stage1Challenge(g, counter, ci, q)) {
            counter = CountDown(counter);
            Changed();
            return kAuthFailed;
        }
        counter = 0xFF;
        // The order matters: the new cryptogram comes from the old one, and the session key from
        // the new one.
        ci = NextCi(g, ci, q);
        sessionKey_ = SessionKey(g, ci, q);
        authKey_ = k;
        Changed();
        return kOk;
    }
    // Stage 2: only right after a stage 1 with the same key.
    if (authKey_ != k || encrypted_ || sessionKey_.empty() ||
        ch != Stage2Challenge(sessionKey_, q)) {
        // A failed stage 2 costs no attempt on the counter, but stage 1 must be passed again.
        DropAuthentication();
        return kAuthFailed;
    }
    encKey_ = EncryptionKey(sessionKey_, q);
    encrypted_ = true;
    return kOk;
}

Bytes SimCard::VerifyPassword(const Bytes& apdu) {
    if (apdu.size() != 8 || At(apdu, 4) != 3) return kWrongLength;
    if (At(apdu, 2) != 0x10 || At(apdu, 3) != 0) return kBadAddress;
    uint8_t& counter = profile_.terminated;
    // A zero counter refuses the right password too. Success restores FF, and reports a change
    // only if the counter was lower.
    if (counter != 0 && apdu.substr(5) == profile_.password) {
        if (counter != 0xFF) {
            counter = 0xFF;
            Changed();
        }
        return kOk;
    }
    if (counter != 0) {
        counter = CountDown(counter);
        Changed();
    }
    return kWrongPassword;
}

}  // namespace sim
