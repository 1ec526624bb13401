/*
 * Maps buttons to modal results and holds the process-wide prompts pointer, with a fallback that
 * answers at once.
 */
#include "UserPrompts.h"

#include <atomic>

namespace keyvio {

int ModalResultOf(TMsgDlgBtn button) {
    switch (button) {
        case mbYes: return mrYes;
        case mbNo: return mrNo;
        case mbOK: return mrOk;
        case mbCancel: return mrCancel;
        case mbAbort: return mrAbort;
        case mbRetry: return mrRetry;
        case mbIgnore: return mrIgnore;
        case mbClose: return mrClose;
    }
    // A combined value such as 3 (mbYes | mbNo) matches no case and gives mrNone.
    return mrNone;
}

int NullUserPrompts::CustomMessageDlg(const std::string&, TMsgDlgType, TMsgDlgButtons,
                                      TMsgDlgBtn defaultButton, const std::string&) {
    return ModalResultOf(defaultButton);
}

TryAgainResult NullUserPrompts::TryAgain(const std::string&) {
    TryAgainResult r;
    r.bClickedCancel = true;
    return r;
}

namespace {
NullUserPrompts nullPrompts;
std::atomic<IUserPrompts*> currentPrompts{nullptr};
}  // namespace

IUserPrompts& Prompts() {
    // One load serves both the test and the dereference, so a concurrent SetPrompts(nullptr)
    // cannot make p null in between.
    IUserPrompts* p = currentPrompts.load();
    return p ? *p : nullPrompts;
}

void SetPrompts(IUserPrompts* prompts) { currentPrompts.store(prompts); }

}  // namespace keyvio
