// The scenario of the simulated server: what it answers. Loaded from JSON (a file given on the
// command line, or PUT to /_sim/scenario at run time); the format is described in SCENARIO.md.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim::server {

// A reply forced on an endpoint instead of its normal one, optionally only for the first
// `times` requests (0 = every request).
struct ForcedReply {
    std::string path;      // endpoint path relative to the base path ("/sc/fullauth") or absolute
    std::string method;    // empty = any
    std::string kind;      // "text", "garbage", "empty", "status", "delay", "close", "redirect"
    std::string text;      // body for "text" and "status"
    int status = 500;      // for "status" and "redirect" (302 unless given)
    std::string location;  // for "redirect": the Location header
    int delayMs = 0;       // wait before replying (any kind; "delay" then replies normally)
    int times = 0;
    int garbageBytes = 48;
};

// One transaction record: its code, its identifier (empty = the transaction's) and the fields
// after the identifier.
struct TransactionRecord {
    std::string code;
    std::optional<std::string> id;
    std::vector<std::string> fields;
};

struct Transaction {
    std::string id;
    std::vector<TransactionRecord> records;
    std::optional<std::string> raw;  // the whole reply body, sent as it stands
    bool onRequestOnly = false;      // handed out only when asked for by its identifier
};

struct DownloadFile {
    std::string type;      // file type code in decimal (text, so that bad values can be scripted)
    std::string fatIndex;  // directory entry index in decimal
    std::string statusMessage;
    std::string dataHex;
};

struct AuthServerEntry {
    std::string name;  // served at <origin>/ext/<name>
    std::string url;   // as listed to the client; default "{{origin}}/ext/" + name
    std::string externalID;
    std::string assocID;
    std::string removalNotify = "1";
    bool acceptSession = true;
    std::string sessionID;  // fixed session identifier; random when empty
    std::string authStatusReply = "OK";
};

struct UpdateFile {
    std::string content;  // the bytes served
    bool chunked = false;
};

struct Scenario {
    std::string profilePath;  // card profile JSON; empty = the command line's
    bool lenient = false;     // skip the checks of what a real server would refuse
    // Requests that no handed-out transaction backs, accepted for tests that build forms of
    // their own: put-file, card-dump and raw-command requests naming these identifiers, and
    // card files uploaded to "/sc/getfile" (their bytes then not held against the card).
    std::set<std::string> unbackedTransactionIDs;
    bool unbackedUploads = false;
    // Every recorded request waits this long before it is answered (a slow network or server).
    int requestDelayMs = 0;

    // Fail-over list ("/sc/failoverlist"); nullopt = this server's own base URL.
    std::optional<std::vector<std::string>> failOverList;

    // Card session ("/sc/startsession").
    bool sessionAccept = true;
    std::string sessionError = "Error: card not registered";
    std::string sessionID;  // fixed; random when empty
    std::string serverName = "keyvio-sim";
    std::string newSession = "True";
    std::optional<std::string> reuseSocket = std::string("False");  // nullopt: 4-field reply
    bool sessionValid = true;  // "/sc/checksession" answers "Valid"

    // Card info ("/sc/cardinfo"): the 14 fields in order.
    std::vector<std::string> cardInfo;

    std::vector<AuthServerEntry> authServers;
    std::map<int, int> keyIndex;  // overrides of the profile's key index per zone

    // Auto renewal ("/sc/autorenew"): the secret this server holds for the card (hex), which
    // the ARKey is checked against; empty = the secret of the card's own renewal file. And the
    // transaction identifier returned.
    std::string autoRenewSecretHex;
    std::string autoRenewTransactionID = "AR1";

    std::vector<Transaction> transactions;
    std::map<std::string, std::vector<DownloadFile>> putFiles;  // by transaction id; "*" = any

    std::vector<ForcedReply> forced;

    // Update site.
    std::string updateDocumentPath = "/updates/fmcardutility.xml";
    std::optional<std::string> updateDocument;
    std::map<std::string, UpdateFile> updateFiles;  // path -> content
};

// Throws std::runtime_error (or a json exception) with a readable reason on a bad scenario.
Scenario ParseScenario(const nlohmann::json& j, const std::string& baseFolder = "");

std::vector<std::string> DefaultCardInfo();

}  // namespace sim::server
