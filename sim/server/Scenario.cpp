/*
 * Turns a JSON document into a filled Scenario, on which the server's replies are based.
 * ParseScenario starts from the struct's own defaults and overlays only the sections present. It
 * hands forced replies and transactions to their own parsers and file bodies to Content. Scalars
 * mostly pass through Text and TextAt, so a number or boolean in the JSON ends up as reply text.
 * Bad input throws, so a caller never receives a half-read scenario. The update files must be read
 * before the update entries, because entry sizes are taken from them.
 */
#include "server/Scenario.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/SimCrypto.h"
#include "server/Forms.h"

namespace sim::server {

using nlohmann::json;

namespace {

// A scalar scenario value as the text the server sends: strings as they are, booleans as
// "True"/"False", numbers in decimal.
std::string Text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    // Integers have to be caught before the general number case, which also accepts them: through
    // the stream, 12345678 would come out as 1.23457e+07.
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) {
        std::ostringstream s;
        // The stream's default precision keeps six significant digits, so 0.25 stays 0.25 but
        // 1234567.5 becomes 1.23457e+06. Values that need more digits must be given as strings.
        s << v.get<double>();
        return s.str();
    }
    if (v.is_null()) return "";
    throw std::runtime_error("scenario: expected a text, number or boolean, got " + v.dump());
}

// The default applies only when the key is absent. A key set to null is found and gives empty
// text, which lets a scenario blank out a field that has a non-empty default.
std::string TextAt(const json& obj, const char* key, const std::string& def) {
    auto it = obj.find(key);
    return it == obj.end() ? def : Text(*it);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("scenario: cannot read file " + path);
    std::ostringstream s;
    // For an empty file this inserts nothing and sets the stream's fail state, but str() still
    // returns the empty string, so an empty file is valid content.
    s << in.rdbuf();
    return s.str();
}

std::string Base64Decode(const std::string& text) {
    std::string clean;
    // White space is dropped first, so base64 wrapped over several lines passes the length check.
    // The cast is needed because isspace is undefined for negative char values.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
    if (clean.size() % 4) throw std::runtime_error("scenario: bad base64 length");
    std::string out(clean.size() / 4 * 3, '\0');
    // The decoder writes three bytes for every four characters and counts padding as zero bytes,
    // so the real length has to be worked out below. For "TQ==" it returns 3, two '=' are counted,
    // and one byte is kept.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) throw std::runtime_error("scenario: bad base64");
    std::size_t pad = 0;
    if (!clean.empty() && clean.back() == '=') ++pad;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// File content from {"text"}, {"hex"}, {"base64"} or {"file"} (relative to the scenario's folder).
std::string Content(const json& j, const std::string& baseFolder) {
    // A plain string is shorthand for {"text"}. In an object the keys are tried in the order text,
    // hex, base64, file, and the first one found wins.
    if (j.is_string()) return j.get<std::string>();
    if (j.contains("text")) return j.at("text").get<std::string>();
    if (j.contains("hex")) {
        Bytes b;
        if (!FromHex(j.at("hex").get<std::string>(), b))
            throw std::runtime_error("scenario: bad hex content");
        return b;
    }
    if (j.contains("base64")) return Base64Decode(j.at("base64").get<std::string>());
    if (j.contains("file")) {
        std::filesystem::path p = j.at("file").get<std::string>();
        // With an empty base folder a relative path is left alone and so resolves against the
        // process's working directory.
        if (p.is_relative() && !baseFolder.empty()) p = std::filesystem::path(baseFolder) / p;
        return ReadFile(p.string());
    }
    throw std::runtime_error("scenario: content needs text, hex, base64 or file");
}

std::string XmlAttr(const std::string& s) {
    return HtmlEscape(s);
}

ForcedReply ParseForced(const json& j) {
    ForcedReply f;
    f.path = j.at("path").get<std::string>();
    f.method = TextAt(j, "method", "");
    f.kind = TextAt(j, "kind", "text");
    static const char* kinds[] = {"text",  "garbage", "empty",   "status",
                                  "delay", "close",   "redirect"};
    bool known = false;
    // The kind is checked while loading, so a misspelt one rejects the scenario instead of
    // surfacing at the first matching request.
    for (const char* k : kinds) known = known || f.kind == k;
    if (!known) throw std::runtime_error("scenario: unknown forced reply kind '" + f.kind + "'");
    f.text = TextAt(j, "text", "");
    // The default depends on the kind: 302 for a redirect, 500 for the rest. A given status
    // overrides either.
    f.status = j.value("status", f.kind == "redirect" ? 302 : 500);
    f.location = TextAt(j, "location", "");
    if (f.kind == "redirect" && f.location.empty())
        throw std::runtime_error("scenario: a redirect needs a \"location\"");
    f.delayMs = j.value("delayMs", 0);
    f.times = j.value("times", 0);
    f.garbageBytes = j.value("garbageBytes", 48);
    return f;
}

Transaction ParseTransaction(const json& j) {
    Transaction t;
    t.id = TextAt(j, "id", "");
    t.onRequestOnly = j.value("onRequestOnly", false);
    if (j.contains("raw")) t.raw = j.at("raw").get<std::string>();
    if (j.contains("records")) {
        for (const auto& r : j.at("records")) {
            TransactionRecord rec;
            if (r.is_array()) {
                // The first element is the code, so an array record needs at least one. ["05", 7,
                // true] gives code "05" and fields "7" and "True", with no identifier of its own.
                if (r.empty()) throw std::runtime_error("scenario: empty transaction record");
                rec.code = Text(r.at(0));
                for (std::size_t i = 1; i < r.size(); ++i) rec.fields.push_back(Text(r.at(i)));
            } else {
                rec.code = TextAt(r, "code", "");
                // Left unset when the key is missing, which means the transaction's identifier is
                // used. A null here sets an empty identifier instead.
                if (r.contains("id")) rec.id = Text(r.at("id"));
                if (r.contains("fields"))
                    for (const auto& f : r.at("fields")) rec.fields.push_back(Text(f));
            }
            t.records.push_back(std::move(rec));
        }
    }
    // This tests whether raw was given, not whether it has content, so a transaction with an empty
    // raw body may go without an identifier.
    if (t.id.empty() && !t.raw) throw std::runtime_error("scenario: transaction without id");
    return t;
}

// The position of a name is the position of its field in cardInfo. The order must match
// DefaultCardInfo, and the loop bound of 14 and the special index 8 (uploadFileTypes) in
// ParseScenario depend on it.
const char* kCardInfoKeys[] = {
    "status",   "agentID",      "userName",         "cardType",          "clearCard",
    "mlsLogin", "mlsLoginURL",  "forcedUniqueID",   "uploadFileTypes",   "html",
    "auth",     "emailAddress", "lockboxImageType", "terminationMessage"};

}  // namespace

// Must return 14 entries: the object form of "cardInfo" assigns by index into this list without
// resizing it.
std::vector<std::string> DefaultCardInfo() {
    return {"OK", "A1001", "Test Agent",        "Agent", "0", "0", "", "0", "",
            "",   "0",     "agent@example.org", "1",     ""};
}

Scenario ParseScenario(const json& j, const std::string& baseFolder) {
    if (!j.is_object()) throw std::runtime_error("scenario: expected a JSON object");
    Scenario s;
    s.cardInfo = DefaultCardInfo();
    s.profilePath = TextAt(j, "profile", "");
    s.lenient = j.value("lenient", false);
    if (j.contains("unbacked")) {
        const json& x = j.at("unbacked");
        if (x.contains("transactionIDs"))
            for (const auto& id : x.at("transactionIDs")) s.unbackedTransactionIDs.insert(Text(id));
        s.unbackedUploads = x.value("uploads", false);
    }
    s.requestDelayMs = j.value("requestDelayMs", 0);
    if (s.requestDelayMs < 0 || s.requestDelayMs > 600000)
        throw std::runtime_error("scenario: requestDelayMs must be 0 to 600000");
    // An empty path is left empty, since that selects the command line's profile; joining it to
    // the base folder would turn it into a folder name.
    if (!s.profilePath.empty() && std::filesystem::path(s.profilePath).is_relative() &&
        !baseFolder.empty())
        s.profilePath = (std::filesystem::path(baseFolder) / s.profilePath).string();

    // An empty array still sets the optional, giving an empty list, whereas leaving the key out
    // means the server's own base URL.
    if (j.contains("failOverList")) {
        std::vector<std::string> list;
        for (const auto& u : j.at("failOverList")) list.push_back(Text(u));
        s.failOverList = list;
    }
    if (j.contains("session")) {
        const json& x = j.at("session");
        s.sessionAccept = x.value("accept", true);
        // Passing the field's present value as the default keeps the struct's initial value when
        // the key is missing, so defaults are written only once, in the header.
        s.sessionError = TextAt(x, "error", s.sessionError);
        s.sessionID = TextAt(x, "sessionID", "");
        s.serverName = TextAt(x, "serverName", s.serverName);
        s.newSession = TextAt(x, "newSession", s.newSession);
        // Three cases: a missing key keeps "False", null clears the optional and so selects the
        // 4-field reply, and other values are sent as text. Null is tested here because Text would
        // turn it into an empty field.
        if (x.contains("reuseSocket")) {
            if (x.at("reuseSocket").is_null())
                s.reuseSocket.reset();
            else
                s.reuseSocket = Text(x.at("reuseSocket"));
        }
        s.sessionValid = x.value("valid", true);
    }
    if (j.contains("cardInfo")) {
        const json& x = j.at("cardInfo");
        // An array replaces the whole list and its length is not checked, so a scenario can send
        // too few or too many fields. An object changes only the fields it names.
        if (x.is_array()) {
            s.cardInfo.clear();
            for (const auto& f : x) s.cardInfo.push_back(Text(f));
        } else {
            for (std::size_t i = 0; i < 14; ++i) {
                auto it = x.find(kCardInfoKeys[i]);
                if (it == x.end()) continue;
                if (i == 8 && it->is_array()) {
                    std::string joined;
                    // Several file types share one field, separated by the character 0x1E: ["1",
                    // "2"] becomes "1", 0x1E, "2". An empty array gives an empty field.
                    for (std::size_t k = 0; k < it->size(); ++k)
                        joined += (k ? "\x1E" : "") + Text(it->at(k));
                    s.cardInfo[i] = joined;
                } else {
                    s.cardInfo[i] = Text(*it);
                }
            }
        }
    }
    if (j.contains("authServers")) {
        for (const auto& a : j.at("authServers")) {
            AuthServerEntry server;
            server.name = TextAt(a, "name", "");
            // The name becomes one path segment of "/ext/<name>/...", so a slash in it would make
            // the split between name and endpoint ambiguous.
            if (server.name.empty() || server.name.find('/') != std::string::npos)
                throw std::runtime_error("scenario: auth server needs a name without '/'");
            // The {{origin}} marker is stored as it stands, because the host name is known only
            // once a request arrives.
            server.url = TextAt(a, "url", "{{origin}}/ext/" + server.name);
            server.externalID = TextAt(a, "externalID", "");
            server.assocID = TextAt(a, "assocID", "");
            server.removalNotify = TextAt(a, "removalNotify", server.removalNotify);
            server.acceptSession = a.value("acceptSession", true);
            server.sessionID = TextAt(a, "sessionID", "");
            server.authStatusReply = TextAt(a, "authStatusReply", server.authStatusReply);
            s.authServers.push_back(std::move(server));
        }
    }
    if (j.contains("keyIndex"))
        for (const auto& [zone, idx] : j.at("keyIndex").items())
            s.keyIndex[std::stoi(zone)] = idx.get<int>();
    if (j.contains("autoRenew")) {
        const json& x = j.at("autoRenew");
        s.autoRenewSecretHex = TextAt(x, "secretHex", "");
        s.autoRenewTransactionID = TextAt(x, "transactionID", s.autoRenewTransactionID);
    }
    if (j.contains("transactions"))
        for (const auto& t : j.at("transactions")) s.transactions.push_back(ParseTransaction(t));
    if (j.contains("putFiles")) {
        for (const auto& [tid, files] : j.at("putFiles").items()) {
            // Indexing creates the entry even when the file list is empty, so such an identifier
            // is present with no files rather than absent.
            auto& list = s.putFiles[tid];
            for (const auto& f : files) {
                DownloadFile p;
                p.type = TextAt(f, "type", "0");
                p.fatIndex = TextAt(f, "fatIndex", "-1");
                p.statusMessage = TextAt(f, "statusMessage", "");
                p.dataHex = TextAt(f, "dataHex", "");
                list.push_back(std::move(p));
            }
        }
    }
    if (j.contains("force"))
        for (const auto& f : j.at("force")) s.forced.push_back(ParseForced(f));

    if (j.contains("update")) {
        const json& u = j.at("update");
        s.updateDocumentPath = TextAt(u, "documentPath", s.updateDocumentPath);
        if (u.contains("files"))
            for (const auto& [path, f] : u.at("files").items()) {
                UpdateFile update;
                update.content = Content(f, baseFolder);
                // The object test must come first: content may be a plain string, and value()
                // throws on anything but an object.
                update.chunked = f.is_object() && f.value("chunked", false);
                s.updateFiles[path] = std::move(update);
            }
        // A complete document takes precedence over "entries". With neither, updateDocument stays
        // unset.
        if (u.contains("document")) {
            s.updateDocument = Content(u.at("document"), baseFolder);
        } else if (u.contains("entries")) {
            std::string platform = TextAt(u, "platform", "MacOS");
            std::string doc =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n  <" + platform + ">\n";
            for (const auto& e : u.at("entries")) {
                std::string url = TextAt(e, "url", "");
                std::string size;
                // A given size is used unchecked, so it may differ from the served content on
                // purpose.
                if (e.contains("filesize")) {
                    size = Text(e.at("filesize"));
                } else {
                    const std::string origin = "{{origin}}";
                    // The search from position 0 is a prefix test. "{{origin}}/updates/a.zip"
                    // gives the path "/updates/a.zip", whose content length becomes the size.
                    // Other addresses give an empty path, and a path without an update file gives
                    // size "0".
                    std::string path = url.rfind(origin, 0) == 0 ? url.substr(origin.size()) : "";
                    auto it = s.updateFiles.find(path);
                    size =
                        it == s.updateFiles.end() ? "0" : std::to_string(it->second.content.size());
                }
                doc += "    <update>\n";
                doc += "      <target mandatory=\"" + XmlAttr(TextAt(e, "mandatory", "false")) +
                       "\" string=\"" + XmlAttr(TextAt(e, "target", "4.0.0")) + "\"/>\n";
                doc += "      <version string=\"" + XmlAttr(TextAt(e, "version", "")) + "\"/>\n";
                // Attribute values are escaped because an address such as "a?x=1&y=2" would
                // otherwise make the document malformed XML.
                doc += "      <file filesize=\"" + XmlAttr(size) + "\" url=\"" + XmlAttr(url) +
                       "\" filename=\"" + XmlAttr(TextAt(e, "filename", "")) + "\"/>\n";
                doc += "    </update>\n";
            }
            doc += "  </" + platform + ">\n</updates>\n";
            s.updateDocument = doc;
        }
    }
    return s;
}

}  // namespace sim::server
