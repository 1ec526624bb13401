#include "localserver/StatusLogUpload.h"

#include <string>
#include <vector>

#include "card/Keyvio.h"
#include "messages/MessageQueue.h"
#include "messages/StatusLog.h"
#include "messages/UserPrompts.h"
#include "server/WebClient.h"

namespace keyvio {

bool uploadStatusLog(bool silent, const std::function<bool()>& connect) {
    auto error = [silent](const std::string& text) { PostError(text, !silent, false, true, true); };
    TWebClient& client = WebClient();
    if (!client.connected && connect) connect();
    if (!client.connected) {
        error("Failed to upload status log. Not connected. Copy and paste the status log into an "
              "email.");
        return false;
    }
    std::vector<std::string> log = GlobalStatusLog().lines();
    if (CurrentCardIdentity().sn.empty()) {
        std::string cardSN;
        if (!Prompts().InputBox("Upload Status Log", "Enter card SN:", cardSN)) {
            PostStatus("Status log upload aborted by user.", true, true);
            return false;
        }
        const std::string line = "CardSN Entered by user: " + cardSN;
        PostStatus(line, true, true);
        // The posted line reaches the log only when the queue is next applied; the upload
        // carries it now, so the server gets the serial number with the log.
        log.push_back(StatusLog::StatusLine(line, Now()));
    }
    if (client.sendStatusLog(log)) {
        PostStatus("Status log uploaded successfully.", true, true);
        return true;
    }
    error("Failed to upload status log.");
    return false;
}

}  // namespace keyvio
