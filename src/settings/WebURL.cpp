/*
 * Decides from the text alone whether an address is an acceptable http or https URL, and makes
 * refused text fit to show in a message. CheckURL scans every character, matches the scheme and
 * cuts out the part up to the path, which IsAuthority then splits into host and port. The two
 * public checks differ only in whether blanks may follow the host.
 */
#include "settings/WebURL.h"

#include <strings.h>

#include "messages/MessageQueue.h"

namespace keyvio {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHostChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '%':
            return true;
        default:
            return false;
    }
}

// "host", "host:port", "[v6]" or "[v6]:port", after any "user@" part.
bool IsAuthority(const std::string& authority) {
    std::string hostPort = authority;
    // The last "@" ends the user part, so the colon in "user:pw@host:80" is not taken for the port
    // separator.
    if (std::size_t at = hostPort.rfind('@'); at != std::string::npos)
        hostPort = hostPort.substr(at + 1);
    std::string port;
    if (!hostPort.empty() && hostPort[0] == '[') {
        std::size_t close = hostPort.find(']');
        // "[]" has its closing bracket at index 1 and is refused as an empty address.
        if (close == std::string::npos || close < 2) return false;
        for (std::size_t i = 1; i < close; ++i) {
            char c = hostPort[i];
            if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                  c == '.'))
                return false;
        }
        std::string rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        // An IPv6 address without brackets fails here: "fe80::1" splits into host "fe80" and port
        // ":1", which is not all digits.
        std::size_t colon = hostPort.find(':');
        std::string host = hostPort.substr(0, colon);
        if (host.empty()) return false;
        for (char c : host)
            if (!IsHostChar(c)) return false;
        if (colon != std::string::npos) {
            port = hostPort.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    // At most five digits reach std::stoi, so it cannot overflow or throw: "65536" is refused by
    // value, "000080" by length.
    if (port.size() > 5) return false;
    for (char c : port)
        if (!IsDigit(c)) return false;
    return port.empty() || std::stoi(port) <= 65535;
}

}  // namespace

namespace {

bool CheckURL(const std::string& url, bool blanksAfterHost) {
    // Read as unsigned, bytes from 0x80 up are not mistaken for control characters. They may stand
    // in a path, while IsHostChar refuses them in a host.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7F || (c == ' ' && !blanksAfterHost)) return false;
        // Characters an address never carries unescaped: in a page or an attribute they would
        // end the value they stand in.
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
    }
    std::size_t schemeEnd = 0;
    if (strncasecmp(url.c_str(), "http://", 7) == 0)
        schemeEnd = 7;
    else if (strncasecmp(url.c_str(), "https://", 8) == 0)
        schemeEnd = 8;
    else
        return false;
    std::size_t end = url.find_first_of("/?#", schemeEnd);
    const std::string authority =
        url.substr(schemeEnd, end == std::string::npos ? end : end - schemeEnd);
    // The blank test matters for the user part, whose characters IsAuthority does not look at.
    return authority.find(' ') == std::string::npos && IsAuthority(authority);
}

}  // namespace

bool IsWebURL(const std::string& url) {
    return CheckURL(url, false);
}

bool IsBrowserURL(const std::string& url) {
    return CheckURL(url, true);
}

std::string PrintableText(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too, as "\x5C", so a literal "\x0A" in the text cannot be
        // confused with an escaped line feed.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

void PostInvalidURL(const std::string& url, const std::string& source) {
    PostLoggedError("Invalid server URL skipped (" + source + "): " + PrintableText(url));
}

}  // namespace keyvio
