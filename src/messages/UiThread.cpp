/*
 * Holds the process-wide bridge in an atomic pointer, read once per lookup so test and dereference
 * agree.
 */
#include "UiThread.h"

#include <atomic>

namespace keyvio {

namespace {
InlineUiThread inlineUi;
std::atomic<IUiThread*> currentUi{nullptr};
}  // namespace

IUiThread& UiThread() {
    IUiThread* p = currentUi.load();
    return p ? *p : inlineUi;
}

void SetUiThread(IUiThread* ui) { currentUi.store(ui); }

}  // namespace keyvio
