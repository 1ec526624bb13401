/*
 * Turns form and query text into ordered name/value pairs and looks values up in them, joins and
 * splits separator-delimited text, fills placeholders, escapes HTML and checks field order and
 * number formats. ParseUrlEncoded cuts the text at its separators first and hands each part to
 * UrlDecode, so the decoded pairs can then go to the lookup and order checks. The functions share
 * no state, so they need no order of calls.
 */
#include "server/Forms.h"

namespace sim::server {

// Gives 0 to 15 for a hex digit of either case and -1 for other characters; UrlDecode relies on
// the -1 to spot a broken escape.
static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string UrlDecode(const std::string& s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // An escape needs two hex digits after the percent sign: "%41" gives 4 * 16 + 1 = 65, an
        // "A", while "%4" at the end and "%zz" are copied unchanged.
        if (c == '%' && i + 2 < s.size()) {
            int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

Fields ParseUrlEncoded(const std::string& text, bool plusIsSpace) {
    Fields fields;
    if (text.empty()) return fields;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        std::string piece =
            text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!piece.empty()) {
            // The cut is made before decoding, so an encoded "%3D" stays inside its name or value.
            // The first "=" divides: "a=b=c" gives the name "a" and the value "b=c".
            std::size_t eq = piece.find('=');
            if (eq == std::string::npos)
                fields.emplace_back(UrlDecode(piece, plusIsSpace), "");
            else
                fields.emplace_back(UrlDecode(piece.substr(0, eq), plusIsSpace),
                                    UrlDecode(piece.substr(eq + 1), plusIsSpace));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return fields;
}

std::string FieldValue(const Fields& fields, const std::string& name, const std::string& def) {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return def;
}

bool HasField(const Fields& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.first == name) return true;
    return false;
}

std::string Join(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(sep);
        out += parts[i];
    }
    return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    // Empty text gives no parts at all, but a separator at the end gives an empty last part:
    // "a,b," splits into "a", "b" and "".
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
    return out;
}

std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [key, value] : vars) {
        // An empty key would be found at every position and the loop below would never end.
        if (key.empty()) continue;
        std::size_t pos = 0;
        while ((pos = text.find(key, pos)) != std::string::npos) {
            text.replace(pos, key.size(), value);
            // Stepping over the inserted value keeps a value that contains its own key from being
            // replaced again without end. Keys later in the list still match inside it.
            pos += value.size();
        }
    }
    return text;
}

std::string HtmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace sim::server

namespace sim::server {

std::string FieldNames(const Fields& fields) {
    std::string out;
    for (const auto& f : fields) out += (out.empty() ? "" : ", ") + f.first;
    return out.empty() ? "no fields" : out;
}

std::string FieldOrderProblem(const Fields& fields, const std::vector<std::string>& names) {
    bool same = fields.size() == names.size();
    // The size comparison above comes first, which keeps fields[i] within range here.
    for (std::size_t i = 0; same && i < names.size(); ++i) same = fields[i].first == names[i];
    if (same) return {};
    std::string want;
    for (const auto& n : names) want += (want.empty() ? "" : ", ") + n;
    return "expected the fields " + (want.empty() ? std::string("none") : want) +
           " in this order, got " + FieldNames(fields);
}

static bool IsHexOfCase(const std::string& s, long bytes, bool upper) {
    // A negative count skips the length check but still wants an even number of digits; with bytes
    // = 2 the text must have 4. Empty text passes for -1 and 0.
    if (s.size() % 2 || (bytes >= 0 && s.size() != static_cast<std::size_t>(bytes) * 2))
        return false;
    for (char c : s) {
        bool digit = c >= '0' && c <= '9';
        bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
        if (!digit && !letter) return false;
    }
    return true;
}

bool IsUpperHex(const std::string& s, long bytes) {
    return IsHexOfCase(s, bytes, true);
}

bool IsLowerHex(const std::string& s, long bytes) {
    return IsHexOfCase(s, bytes, false);
}

bool IsPlainDecimal(const std::string& s) {
    // Eighteen digits at most, so an accepted number fits a signed 64-bit integer.
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace sim::server
