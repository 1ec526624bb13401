// The bare client of the launch benchmark: what the card's insertion needs and nothing else. It
// waits for a card in one reader (SCardGetStatusChange), connects to it, sends a fixed list of
// command APDUs and HTTPS requests (libcurl) in a fixed order, prints the time it finished, and
// waits for the card to leave; RUNS times over.
//
//   bench_bare_client SCRIPT.json
//
// SCRIPT: {"reader": NAME, "runs": N, "ca": CA_FILE, "origin": "https://127.0.0.1:PORT",
//          "ops": [{"apdu": HEX} | {"method": "GET"|"POST", "target": PATH_AND_QUERY,
//                   "body": TEXT, "contentType": TEXT, "userAgent": TEXT,
//                   "newConnection": BOOL}, ...]}
// stdout, one line each: "waiting" (no card in the reader, waiting for one), "done NS" (the
// wall-clock time in nanoseconds since the epoch when the last operation had its answer) or
// "fail WHY".
#include <curl/curl.h>
#include <time.h>
#include <winscard.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Waits until the reader's state has `want` set (and returns it); 0 on failure.
DWORD WaitFor(SCARDCONTEXT ctx, const std::string& reader, DWORD want, DWORD& known) {
    for (;;) {
        SCARD_READERSTATE rs{};
        rs.szReader = reader.c_str();
        rs.dwCurrentState = known;
        const LONG rc = SCardGetStatusChange(ctx, INFINITE, &rs, 1);
        if (rc != SCARD_S_SUCCESS) return 0;
        known = rs.dwEventState & ~SCARD_STATE_CHANGED;
        if (known & want) return known;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_bare_client SCRIPT.json\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    json script;
    try {
        std::ifstream in(argv[1]);
        script = json::parse(in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bare_client: %s\n", e.what());
        return 2;
    }
    const std::string reader = script.value("reader", "");
    const std::string ca = script.value("ca", "");
    const std::string origin = script.value("origin", "");
    const int runs = script.value("runs", 1);
    const json ops = script.value("ops", json::array());

    curl_global_init(CURL_GLOBAL_DEFAULT);
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
        std::printf("fail no PC/SC context\n");
        return 1;
    }
    DWORD known = SCARD_STATE_UNAWARE;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        if (!WaitFor(ctx, reader, SCARD_STATE_EMPTY, known)) break;
        std::printf("waiting\n");
        const DWORD state = WaitFor(ctx, reader, SCARD_STATE_PRESENT, known);
        if (!state) break;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        std::string why;
        if (SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                         &protocol) != SCARD_S_SUCCESS) {
            why = "connect";
        }
        std::unique_ptr<CURL, CurlDeleter> http;
        for (const json& op : ops) {
            if (!why.empty()) break;
            if (op.contains("apdu")) {
                const std::string apdu = FromHex(op["apdu"].get<std::string>());
                unsigned char answer[1024];
                DWORD length = sizeof answer;
                const SCARD_IO_REQUEST* pci =
                    protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
                if (SCardTransmit(card, pci, reinterpret_cast<const BYTE*>(apdu.data()),
                                  static_cast<DWORD>(apdu.size()), nullptr, answer,
                                  &length) != SCARD_S_SUCCESS ||
                    length < 2)
                    why = "transmit " + op["apdu"].get<std::string>();
                continue;
            }
            if (!http || op.value("newConnection", true)) http.reset(curl_easy_init());
            CURL* c = http.get();
            curl_easy_reset(c);
            const std::string url = origin + op.value("target", "");
            std::string body = op.value("body", ""), reply;
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
            curl_easy_setopt(c, CURLOPT_USERAGENT, op.value("userAgent", "").c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
            curl_slist* headers = nullptr;
            if (op.value("method", "GET") == "POST") {
                headers = curl_slist_append(
                    headers, ("Content-Type: " + op.value("contentType", "")).c_str());
                curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
                curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
                curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            }
            long status = 0;
            if (curl_easy_perform(c) != CURLE_OK ||
                curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
                why = "request " + url + " status " + std::to_string(status);
            curl_slist_free_all(headers);
        }
        const long long done = NowNs();
        if (card) SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (why.empty()) {
            std::printf("done %lld\n", done);
        } else {
            std::printf("fail %s\n", why.c_str());
            ++failures;
        }
    }
    SCardReleaseContext(ctx);
    curl_global_cleanup();
    return failures ? 1 : 0;
}
