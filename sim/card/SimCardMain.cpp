// keyvio-sim card: the simulated Keyvio card in a vpcd virtual reader.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CardHost.h"
#include "SimCard.h"

void SimCardUsage() {
    std::printf(
        "usage: keyvio-sim card [options]\n"
        "       keyvio-sim card ctl SOCKET COMMAND [ARGS...]\n"
        "\n"
        "A simulated Keyvio card. It connects to the TCP port of a vpcd virtual reader (that is\n"
        "inserting the card; disconnecting removes it), keeps retrying while the port is not\n"
        "listening, and answers every vpcd message: power off/on/reset, the ATR request (as often\n"
        "as the reader asks) and command APDUs. It prints \"card inserted ...\" and\n"
        "\"card removed ...\" lines on stdout.\n"
        "\n"
        "options:\n"
        "  --profile FILE      the card's state (JSON, default keyvio-card.json); created with\n"
        "                      the defaults when missing, written back (temp file + rename) after\n"
        "                      every change\n"
        "  --host HOST         vpcd host (default 127.0.0.1)\n"
        "  --port PORT         vpcd port (default 35963; the second reader of an entry is 35964)\n"
        "  --control SOCKET    serve line commands on this unix socket (below)\n"
        "  --remove-after N    answer N more command APDUs, then pull the card (N = 0: pull it\n"
        "                      at the next command, unanswered). Without --control it comes\n"
        "                      back after a second\n"
        "  --once              exit when the reader drops the card or the knob pulls it\n"
        "  --delay-ms N        wait N ms before answering each command APDU (a slow card;\n"
        "                      ATR and power messages are answered at once)\n"
        "  --mute              answer the ATR but no command APDU\n"
        "  --atr HEX           show another ATR\n"
        "  --reset-crypto-6700 answer 67 00 to reset crypto\n"
        "  --status PREFIX SW  answer SW (2 bytes hex) to every APDU starting with PREFIX (hex),\n"
        "                      without carrying it out; may be repeated\n"
        "  --response PREFIX HEX  answer the whole response HEX (data + SW) to every APDU\n"
        "                      starting with PREFIX, without carrying it out; may be repeated\n"
        "  --write-complete ADDR  writes at this address commit at once and answer 90 00 (no\n"
        "                      checksum); may be repeated\n"
        "  -h, --help          this text\n"
        "\n"
        "control commands (one line each, one answer line: \"ok\", \"error: ...\" or JSON):\n"
        "  insert | remove | reinsert    put the card in, take it out, both\n"
        "  state                         JSON: inserted, insertions, apdus, selectedZone,\n"
        "                                authenticatedKey, encryption, faults, profile\n"
        "  fault mute on|off             fault atr HEX|off\n"
        "  fault clear-writes on|off     writes in class 80 (80 B0 ...): in clear, at once\n"
        "  fault remove-after N|off      fault reset-crypto-6700 on|off\n"
        "  fault status PREFIX SW        fault status clear        fault clear\n"
        "  fault response PREFIX HEX     fault response clear\n"
        "  fault write-complete ADDR...  fault write-complete off\n"
        "  trace                         JSON: every command APDU with its response and time\n"
        "  trace clear                   start the trace again\n"
        "  quit                          end the simulator\n"
        "\n"
        "profile (JSON object, every field optional; hex in either case):\n"
        "  atr        hex, default 3BB2110010800001\n"
        "  serial     letter + number, default K000000007\n"
        "  issuer     hex, 16 bytes               cmc   hex, 2 bytes\n"
        "  pageSize   128 | 1024 | 2048 (default 1024)\n"
        "  keys       4 hex strings, 8 bytes: the secret keys G_0..G_3\n"
        "  counters   4 hex bytes (or numbers): attempt counter of each key, default FF\n"
        "  ci         4 hex strings, 7 bytes: cryptogram of each key\n"
        "  password   hex, 3 bytes, default A55A01\n"
        "  terminated hex byte: the password attempt counter at config 0xB4; FF = not terminated\n"
        "  keyIndex   16 numbers 0..3: the key that guards each user zone, default 1\n"
        "  zones      16 hex strings of pageSize bytes; when missing, zone 0 holds an empty\n"
        "             card file directory of the standard geometry and the others are FF\n"
        "  files      [{\"type\": N, \"data\": HEX}, ...] laid out as sector chains when zones\n"
        "             is missing\n"
        "  faults     {\"mute\", \"atr\", \"removeAfter\", \"resetCrypto6700\",\n"
        "              \"status\": [{\"prefix\": HEX, \"sw\": HEX}],\n"
        "              \"responses\": [{\"prefix\": HEX, \"response\": HEX}],\n"
        "              \"writeComplete\": [ADDR, ...]}\n"
        "Configuration zone: size indicator 0x06, CMC 0x0C, identification 0x19 (letter, 00, 00,\n"
        "number little-endian), issuer 0x40, key k at 0x50+16k (counter, then 7-byte Ci),\n"
        "termination byte 0xB4; the rest reads FF. See sim/card/PROFILE.md for the details.\n");
}

namespace {

// Sends one command to a running simulator and turns the answer into an exit code: 2 for too few
// arguments, 1 when the exchange fails or the answer starts with "error", otherwise 0.
int Control(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: keyvio-sim card ctl SOCKET COMMAND [ARGS...]\n");
        return 2;
    }
    std::string line;
    // The arguments are joined by single spaces, so fault remove-after 3 travels as one line.
    // Shell quoting is lost: an argument holding a space looks the same as two arguments.
    for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
    std::string answer, error;
    if (!sim::SendControlCommand(argv[2], line, answer, error)) {
        std::fprintf(stderr, "keyvio-sim card ctl: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", answer.c_str());
    return answer.rfind("error", 0) == 0 ? 1 : 0;
}

// Accepts a whole decimal number between lo and hi and leaves out untouched on failure, so a
// default stays intact. Base 10 makes strtol stop at the x of 0x80, which is then refused as
// trailing text; an address of that value has to be given as 128.
bool ParseInt(const char* text, int lo, int hi, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The empty string needs its own test: strtol returns 0 for it with end at the terminator,
    // which would otherwise pass as a valid zero.
    if (!*text || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Parses the options, loads the profile, lays the command-line faults over the card's and then
// runs the host until it ends. Bad options return 2, a profile that cannot be loaded returns 1,
// and otherwise the result is that of Run.
int SimCardMain(int argc, char** argv) {
    if (argc >= 2 && !std::strcmp(argv[1], "ctl")) return Control(argc, argv);
    std::string profilePath = "keyvio-card.json";
    sim::CardHostOptions options;
    // Faults from the command line wait here because the card does not exist until the profile is
    // loaded, and --profile may come after them.
    sim::CardFaults extra;
    bool mute = false, reset6700 = false;
    // -1 marks the option as not given, since 0 is a valid count that pulls the card at the next
    // command.
    int removeAfter = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and advances i past it, so the loop does not read the value
        // as an option. At the end of the list it prints a message and returns null, which each
        // caller must test before using the value.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "keyvio-sim card: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "-h" || a == "--help") {
            SimCardUsage();
            return 0;
        } else if (a == "--profile") {
            if (!(v = value("--profile"))) return 2;
            profilePath = v;
        } else if (a == "--host") {
            if (!(v = value("--host"))) return 2;
            options.host = v;
        } else if (a == "--port") {
            // The null test comes first, so ParseInt is not reached without a value. In that case
            // two messages appear, one from the lambda and this more specific one.
            if (!(v = value("--port")) || !ParseInt(v, 1, 65535, options.port)) {
                std::fprintf(stderr, "keyvio-sim card: --port needs a port number\n");
                return 2;
            }
        } else if (a == "--control") {
            if (!(v = value("--control"))) return 2;
            options.controlPath = v;
        } else if (a == "--remove-after") {
            if (!(v = value("--remove-after")) || !ParseInt(v, 0, 1000000, removeAfter)) {
                std::fprintf(stderr, "keyvio-sim card: --remove-after needs a count\n");
                return 2;
            }
        } else if (a == "--delay-ms") {
            if (!(v = value("--delay-ms")) || !ParseInt(v, 0, 600000, options.commandDelayMs)) {
                std::fprintf(stderr, "keyvio-sim card: --delay-ms needs a time in milliseconds\n");
                return 2;
            }
        } else if (a == "--once") {
            options.once = true;
        } else if (a == "--mute") {
            mute = true;
        } else if (a == "--reset-crypto-6700") {
            reset6700 = true;
        } else if (a == "--atr") {
            // An empty ATR has to be refused because SimCard::Atr takes an empty override to mean
            // none. 33 bytes is the ISO 7816 maximum: the initial byte and up to 32 more.
            if (!(v = value("--atr")) || !sim::FromHex(v, extra.atr) || extra.atr.empty() ||
                extra.atr.size() > 33) {
                std::fprintf(stderr, "keyvio-sim card: --atr needs 1 to 33 bytes of hex\n");
                return 2;
            }
        } else if (a == "--status") {
            sim::StatusOverride o;
            // Two values follow this option, so it checks the bounds itself before touching argv.
            // With i at 3, argc must be at least 6 for arguments 4 and 5 to exist.
            if (i + 2 >= argc || !sim::FromHex(argv[i + 1], o.prefix) ||
                !sim::FromHex(argv[i + 2], o.sw) || o.sw.size() != 2) {
                std::fprintf(stderr, "keyvio-sim card: --status needs a hex prefix and SW\n");
                return 2;
            }
            // Skips both values; the loop's own increment then moves on to the next option.
            i += 2;
            extra.status.push_back(o);
        } else if (a == "--response") {
            sim::ResponseOverride o;
            // The response is sent as given, with no status word added, so it must hold at least
            // the two status bytes. Exactly two is valid and means no data.
            if (i + 2 >= argc || !sim::FromHex(argv[i + 1], o.prefix) ||
                !sim::FromHex(argv[i + 2], o.response) || o.response.size() < 2) {
                std::fprintf(stderr,
                             "keyvio-sim card: --response needs a hex prefix and a response\n");
                return 2;
            }
            i += 2;
            extra.responses.push_back(o);
        } else if (a == "--write-complete") {
            int address = 0;
            // The range is that of the two address bytes P1 and P2 in a write command.
            if (!(v = value("--write-complete")) || !ParseInt(v, 0, 0xFFFF, address)) {
                std::fprintf(stderr, "keyvio-sim card: --write-complete needs an address\n");
                return 2;
            }
            extra.writeComplete.push_back(static_cast<unsigned>(address));
        } else {
            std::fprintf(stderr, "keyvio-sim card: unknown option '%s'\n", a.c_str());
            SimCardUsage();
            return 2;
        }
    }

    sim::CardProfile profile;
    std::string error;
    // Loading waits until every option has been accepted, so a mistake on the command line ends
    // the program before the profile is read.
    if (!sim::LoadCardProfile(profilePath, profile, error)) {
        std::fprintf(stderr, "keyvio-sim card: %s\n", error.c_str());
        return 1;
    }
    // The callback runs inside the command that caused the change and holds its own copy of the
    // path. A failed save is reported but does not stop the card, which goes on with its state in
    // memory; as each call passes the whole profile, a later successful save includes the earlier
    // changes.
    sim::SimCard card(profile, [profilePath](const sim::CardProfile& p) {
        std::string err;
        if (!sim::SaveCardProfile(profilePath, p, err))
            std::fprintf(stderr, "keyvio-sim card: %s\n", err.c_str());
    });
    // This reference reaches the card's running faults, not the profile's copy, so options given
    // here act for this run and are not part of what the callback saves.
    sim::CardFaults& f = card.faults();
    if (mute) f.mute = true;
    if (reset6700) f.resetCrypto6700 = true;
    // Single values from the command line replace those of the profile, whereas the lists below
    // are added to.
    if (removeAfter >= 0) f.removeAfter = removeAfter;
    if (!extra.atr.empty()) f.atr = extra.atr;
    // Appended entries come after the profile's, and the first match wins in SimCard::Process. If
    // the profile answers 67 00 to prefix 00B2, a --status 00B2 6982 has no effect.
    for (auto& o : extra.status) f.status.push_back(o);
    for (auto& o : extra.responses) f.responses.push_back(o);
    for (unsigned at : extra.writeComplete) f.writeComplete.push_back(at);

    // Writing to a socket whose peer has gone would by default kill the process with SIGPIPE;
    // ignored, it shows up as a failed write instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The host keeps a reference to the card, so the card must outlive it. Declaring the host
    // later ensures that, as locals are destroyed in reverse order.
    sim::CardHost host(card, options);
    return host.Run();
}
