// Result objects of the server's card-session requests, and the program-wide server-side card
// state of the inserted card.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messages/Messages.h"

namespace keyvio {

// Date-times exchanged with the server are day numbers: days since 30 December 1899, the
// fraction being the time of day.
double LocalDayNumber(TDateTime t);
TDateTime DateTimeFromLocalDayNumber(double dayNumber);

// The server's card session.
struct TCardSession {
    std::string sessionID;     // sent as the SID query field by later requests
    double gmtTime = 0;        // server's universal time at session start (day number)
    double serverTime = 0;     // server's local time at session start (day number)
    std::string serverName;    // name of the server that answered
    double baseTime = 0;       // local time at which the reply was read (day number)
    bool newSession = false;   // false: an existing session was resumed
    bool reuseSocket = false;  // the transport may keep its connection between requests
};

// The server's view of the card.
struct TCardInfo {
    std::string status;
    std::string error;  // not filled by the card-info request
    std::string agentID;
    std::string userName;
    std::string cardType;
    bool clearCard = false;
    bool mlsLogin = false;
    std::string mlsLoginURL;
    bool forcedUniqueID = false;
    std::vector<int32_t> uploadFileTypes;  // card file type codes, in reply order
    std::string html;
    bool auth = false;
    std::string emailAddress;
    std::string lockboxImageType;
    std::string terminationMessage;
};

// One outside authentication server the card must be reported to.
struct TAuthServer {
    std::string url;
    std::string externalID;
    std::string assocID;
    bool removalNotify = false;  // the server wants to hear of the card's removal
    std::string sessionID;       // that server's session, filled by the card authentication
    bool authenticated = false;  // set by the card authentication
};

// The authentication servers of the card, in reply order.
using TAuthInfo = std::vector<TAuthServer>;

// Program-wide state of the inserted card. Created and cleared by the user-interface thread at
// insertion and removal; any thread takes a local strong reference for one step and checks again
// before the next step.
std::shared_ptr<TCardSession> CurrentCardSession();
void SetCurrentCardSession(std::shared_ptr<TCardSession> session);
std::shared_ptr<TCardInfo> CurrentCardInfo();
void SetCurrentCardInfo(std::shared_ptr<TCardInfo> info);
std::shared_ptr<TAuthInfo> CurrentAuthInfo();
void SetCurrentAuthInfo(std::shared_ptr<TAuthInfo> info);

}  // namespace keyvio
