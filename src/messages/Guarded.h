// Runs a handler at a boundary that nothing may escape from (an event-loop handler, a queued
// call, a timer): whatever it throws is posted as a logged error naming where it happened.
#pragma once

#include <exception>
#include <string>

#include "messages/MessageQueue.h"

namespace keyvio {

template <class Fn>
void Guarded(const char* where, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        PostLoggedError(std::string(where) + ": " + e.what());
    } catch (...) {
        PostLoggedError(std::string(where) + ": unexpected error.");
    }
}

}  // namespace keyvio
