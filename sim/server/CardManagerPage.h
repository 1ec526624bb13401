#pragma once

#include <string>

namespace sim::server {

// The card-manager page opened in the browser: it talks to the program's loopback command
// server on localPort (asks whether a card is inserted and ready, shows the status text, starts
// a card transaction for the session) the way the card server's own page does.
std::string CardManagerPage(const std::string& sid, int localPort);

}  // namespace sim::server
