// The command handler of the loopback server: the card-manager page asks about the card and
// asks the program to work for it. Yes/done answers carry the transparent image with status 200,
// no/failed ones status 403.
#pragma once

#include <functional>
#include <string>

#include "localserver/LoopbackServer.h"

namespace keyvio {

// What the handler asks of the program around it.
struct CommandServerHooks {
    // "ShutDown": end the program without the close question. Called on one of the server's command
    // threads; must not wait for the user-interface thread.
    std::function<void()> requestTermination;
};
void SetCommandServerHooks(CommandServerHooks hooks);

// The request handler of the embedded server IdHTTPServer1; called on one of the server's threads
// for every request.
void IdHTTPServer1CommandGet(const TIdHTTPRequestInfo& ARequestInfo,
                             TIdHTTPResponseInfo& AResponseInfo);

// The transparent image as the reply's body: content type "image/gif", Cache-Control "no-cache".
// The status code stays as it is.
void ServeTransparentGif(TIdHTTPResponseInfo& AResponseInfo);

// The page "/cardmanager.html" for the SID `sid` (every placeholder of the template replaced).
std::string CardManagerPageText(const std::string& sid);
// The body of "Status" for the SID `sid`.
std::string CardStatusText(const std::string& sid);
// The base URL of the images the page links to: http, the host of the server in use, "/imgs".
std::string ImagesBaseURL();

}  // namespace keyvio
