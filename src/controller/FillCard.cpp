/*
 * Duplicates the file in directory entry 0 across the card's later entries. Card, session,
 * directory and source file are obtained in turn, and a failure in any of these steps ends the
 * command with a dialog. The copies are then put one by one, and a single directory write at the
 * end commits them. Success and failure differ only in the messages, not in the return value.
 */
#include "controller/FillCard.h"

#include <memory>
#include <string>

#include "card/Keyvio.h"
#include "cardfs/CardFileSystem.h"
#include "cardfs/CardWiring.h"
#include "cardfs/Fat.h"
#include "messages/MessageQueue.h"
#include "messages/UserPrompts.h"
#include "server/WebClient.h"

namespace keyvio {

namespace {
void ErrorDialog(const std::string& text) {
    Prompts().CustomMessageDlg(text, TMsgDlgType::mtError, mbOK, mbOK, "");
}
}  // namespace

bool fillCard() {
    const std::shared_ptr<TKeyvio> card = CurrentCard();
    if (!card) {
        ErrorDialog("Requires Keyvio");
        return false;
    }
    const std::shared_ptr<TCardSession> session = CurrentCardSession();
    if (!session) {
        ErrorDialog("Requires Card Session");
        return false;
    }
    const std::shared_ptr<TCardFileSystem> fs = CurrentCardFileSystem();
    // A reference into the session object, which the local shared pointer keeps alive.
    const std::string& sid = session->sessionID;
    if (fs) fs->readFAT(true, sid);
    // A missing file system gives the same null as a missing directory, so one test covers both.
    const std::shared_ptr<TFat> f = fs ? fs->fat() : nullptr;
    if (!f) {
        ErrorDialog("Unabled to read FAT.");
        return false;
    }
    // The empty test comes first because it guards the access to entry 0.
    if (f->entries.empty() || !f->entries[0]->inUse()) {
        ErrorDialog("Requires file to duplicate.");
        return false;
    }
    const auto file = fs->getCryptoFile(f->entries[0]->fileType, f->entries[0].get(), sid, false);
    if (!file) {
        ErrorDialog("Unable to read card file at entry 0.");
        return false;
    }
    const std::size_t count = f->entries.size();
    const std::string total = std::to_string(count);
    for (std::size_t i = 1; i < count; ++i) {
        // Numbers count from 1 and entry 0 is the source: with 4 entries they run from 2 to 4.
        const std::string number = std::to_string(i + 1);
        PostStatus("Processing file " + number + " of " + total, true, true);
        if (f->entries[i]->fileType == file->fileType) continue;
        PostStatus("Copying file " + number + " of " + total, true, true);
        if (!fs->putCryptoFile(file->fileType, static_cast<int32_t>(i), file->data, sid, false)) {
            // The copies made so far stand only in the held directory: dropped, so that the
            // next directory write (of another operation) cannot commit them; the next
            // operation reads the card's own directory back.
            fs->discardFAT();
            PostError("Failed to write FAT.", true, false, true, true);
            return false;
        }
    }
    PostStatus("Writing FAT.", true, true);
    if (fs->writeFAT(sid, true)) {
        PostStatus("Filled Card.", true, true);
    } else {
        // Dropped for the same reason as after a failed copy.
        fs->discardFAT();
        PostError("Failed to write FAT.", true, false, true, true);
    }
    return false;
}

}  // namespace keyvio
