// The one check for addresses that come from outside the program: the server's fail-over list,
// the settings file, and the page address handed to the browser. Such a text is used only when
// it is a plain web address, so it can never turn into a program option, a local file, a script
// or an extra line of the settings file.
#pragma once

#include <string>

namespace keyvio {

// True when `url` begins with "http://" or "https://" (any letter case), names a host (with an
// optional decimal port), and holds no control character, no blank, no quote, no angle bracket,
// no backslash and no backtick anywhere. Every server address is checked with it.
bool IsWebURL(const std::string& url);

// The same for a page address handed to the browser, except that blanks are allowed after the
// host (a page's query may hold them; the browser gets the address as one argument). Such an
// address never begins with "-", so it can never be taken for an option.
bool IsBrowserURL(const std::string& url);

// `text` as it may be shown in a message: control characters and bytes outside ASCII written as
// "\xNN", so that an entry cannot add lines to the status log.
std::string PrintableText(const std::string& text);

// Posts (not pop-up, displayed, logged) that the entry was skipped, naming it and where it came
// from, for example "Invalid server URL skipped (fail-over list of https://a/lbs): host/lbs".
void PostInvalidURL(const std::string& url, const std::string& source);

}  // namespace keyvio
