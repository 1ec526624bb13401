// From an identified card to the card-manager page: card session, card information, the card
// file directory read and uploaded, the termination mark, the crypto reset, the outside
// authentications and the page opened in the browser. Also the notice to the outside servers
// when the card leaves, and the report of errors raised on the server.
#pragma once

#include <functional>
#include <string>

namespace keyvio {

class SessionLaunch {
public:
    // openURL opens the card-manager page (the browser launch).
    explicit SessionLaunch(std::function<void(const std::string&)> openURL);

    // Stops with "Card removed." as soon as the card it was started for is no longer the inserted
    // one, leaving the card state to whatever card is inserted now.
    bool Launch();
    // Tells the outside authentication servers that the card has gone (removal step).
    void RemovalNotice();
    // Sends an error posted with the raise flag to the server, when a session exists.
    static void ReportServerError(const std::string& error);

private:
    std::function<void(const std::string&)> openURL_;
};

// A session identifier as it may appear in the log and on screen: the program's one short form
// of a secret (ShortSecret). The whole identifier still goes to the server and into the page
// address.
std::string ShortSessionID(const std::string& sessionID);

}  // namespace keyvio
