// A clock that always says the same time, for scheduling tests.
#pragma once

#include "messages/DateTime.h"
#include "platform/Platform.h"

namespace testsupport {

class FixedClock : public keyvio::platform::IClock {
public:
    explicit FixedClock(keyvio::TDateTime t) : t_(t) {}
    keyvio::TDateTime now() const override { return t_; }

private:
    keyvio::TDateTime t_;
};

}  // namespace testsupport
