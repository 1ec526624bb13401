// Message classes posted to the program-wide queue and applied on the user-interface thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace keyvio {

using TDateTime = std::chrono::system_clock::time_point;

struct TStatusInfo {
    std::string status;
    bool display = false;
    bool log = false;
    TDateTime date{};
};

struct TErrorInfo {
    std::string error;
    bool popupError = false;
    bool raiseServerError = false;
    bool display = false;
    bool log = false;
    TDateTime date{};
    bool allowIgnore = false;  // always false
};

struct TShortStatusInfo {
    std::string shortStatus;
    TDateTime date{};
};

struct TAutoRenewInfo {
    std::string autorenewStatus;
    TDateTime date{};
};

// Result of one update check, handed from the update-check thread to the window.
struct TUpdateInfo {
    bool updateAvailabe = false;  // sic: the field's name is part of the program's vocabulary
    bool silent = false;
    std::string url;
    std::string filename;
    int32_t fileSize = 0;
    TDateTime lastUpdateCheck{};
    std::string newVersion;
    bool mandatory = false;
    std::string error;
};

struct TAutoRenewTimerInfo {
    bool enabled = false;
    int32_t interval = 0;  // milliseconds
};

struct TPCSCTimerInfo {
    bool enabled = false;
};

using TMessage = std::variant<TStatusInfo, TErrorInfo, TShortStatusInfo, TAutoRenewInfo,
                              TUpdateInfo, TAutoRenewTimerInfo, TPCSCTimerInfo>;

}  // namespace keyvio
