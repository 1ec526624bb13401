// The one way a secret (a card-session id, the local session id, a renewal key, a card secret)
// may appear in a posted message, the status log or on screen: shortened, never whole. The whole
// value still goes where it is meant for (the server, the page address).
#pragma once

#include <string>

namespace keyvio {

// The secret's first characters (at most six, and at most half of it, so never all of it
// however short) and "…".
std::string ShortSecret(const std::string& secret);

// `text` with every occurrence of `secret` (in any letter case) replaced by ShortSecret(secret).
// Unchanged for an empty secret.
std::string HideSecret(std::string text, const std::string& secret);

// The secrets of this run that the message queue keeps out of every posted text (the whole
// value replaced by its short form), whichever path a text took to the queue. Values shorter
// than eight characters are not remembered (they would match ordinary words). A secret is
// remembered in the form it is sent in (the renewal key as the hexadecimal digits of the form,
// not its raw bytes), since that is the form a reply can quote.
void RememberSecret(const std::string& secret);
void ForgetSecret(const std::string& secret);
std::string WithoutSecrets(std::string text);

}  // namespace keyvio
