// The diagnostics report: one pass over everything the program needs, from the smart-card service
// to the server's clock, each check with a one-line verdict and, when it fails, what to do about
// it. Used by "keyvio-utility --doctor" and by the "Run Diagnostics..." window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/ServerTypes.h"

namespace keyvio {

enum class CheckOutcome { pass, fail, skipped };

struct DiagnosticCheck {
    std::string title;  // "Smart-card service"
    CheckOutcome outcome = CheckOutcome::skipped;
    std::string verdict;  // one line
    std::string advice;   // what to do; empty when passed
};

struct DiagnosticReport {
    std::vector<DiagnosticCheck> checks;
    // True when every check passed (a skipped one does not).
    bool allPassed() const;
    // The first check with that title; nullptr when absent.
    const DiagnosticCheck* find(const std::string& title) const;
    // The report as text: one line per check ("PASS", "FAIL" or "SKIP", the title and the
    // verdict), followed by an indented "What to do:" line for each check that did not pass.
    std::string text() const;
};

// Titles of the checks, in report order.
inline constexpr const char* kCheckService = "Smart-card service";
inline constexpr const char* kCheckReaders = "Card readers";
inline constexpr const char* kCheckSelectedReader = "Selected reader";
inline constexpr const char* kCheckCard = "Card";
inline constexpr const char* kCheckDirectory = "Card directory";
inline constexpr const char* kCheckServer = "Card server";
inline constexpr const char* kCheckLoopback = "Loopback port";
// then one "Browser policy (NAME)" line per browser found (BrowserPolicy.h)
inline constexpr const char* kCheckSettings = "Settings file";
inline constexpr const char* kCheckClock = "Clock";
// inside the program only: whether the opened card-manager page reached it
inline constexpr const char* kCheckPage = "Card-manager page";

struct BrowserPolicyPlace;

struct DiagnosticsOptions {
    // Run inside the program: the card is shared with the program's own card I/O (taken under
    // its locks), and the loopback check asks the program's own server on `loopbackPort`.
    // Outside it (--doctor) the configured port is probed and, when free, bound for a moment.
    bool insideProgram = false;
    int32_t loopbackPort = -1;  // inside the program: the port its server is bound to
    // The program's card session, if any: the clock check uses its gmtTime.
    std::shared_ptr<TCardSession> session;
    // Time-outs of one server or loopback request.
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds readTimeout{10000};
    // The browsers whose policies are checked; the system's when null.
    std::shared_ptr<const std::vector<BrowserPolicyPlace>> browserPlaces;
    // Largest clock offset from the server's time that passes.
    std::chrono::seconds clockTolerance{300};
};

// Runs every check in order. Checks that need an earlier one (a card needs a reader) are skipped
// when it failed. Never throws; blocks for up to a few time-outs (run it off the user-interface
// thread inside the program).
DiagnosticReport RunDiagnostics(const DiagnosticsOptions& options);

// The settings file check: the file readable and writable by this process, and its folder
// letting the program save it (or, when there is no file yet, create it).
DiagnosticCheck CheckSettingsFile(const std::string& path, const std::string& settingsFolder);

// A secret as the report shows it: the program's one short form (ShortSecret).
std::string ShortenSecret(const std::string& secret);
// A URL with any user name and password replaced by "...".
std::string ShortenURLCredentials(const std::string& url);

// The clock offset in seconds (local minus server) given by a session: its gmtTime against the
// local time at which the reply was read (baseTime), at the local zone offset `localMinusUtc`.
double SessionClockOffsetSeconds(const TCardSession& session, std::chrono::seconds localMinusUtc);

// The directory header of user zone 0 read in clear, and what it says.
struct DirectoryHeaderInfo {
    bool valid = false;
    std::string problem;  // why not valid
    int32_t bytesPerSector = 0;
    int32_t zones = 0;
    int32_t sectorsPerZone = 0;
    int32_t entries = 0;  // entry slots in the directory
    int32_t inUse = 0;    // entries that name a file
};
// Decodes the directory bytes 0..E (the four header bytes first).
DirectoryHeaderInfo DecodeDirectory(const std::string& directory);

}  // namespace keyvio
