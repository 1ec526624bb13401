// The files the command server serves itself: the transparent image of every yes/done answer,
// the loader image, the script file and the template of its own card-manager page.
#pragma once

#include <string>

namespace keyvio {

// The 1 x 1 transparent GIF89a image (42 bytes).
const std::string& TransparentGif();
// A 16 x 16 animated GIF89a spinner: 8 frames of 100 ms, repeating.
const std::string& LoaderGif();
// The YUI 2 modules "yahoo", "event" and "connection", minified, joined in that order.
const std::string& YuiScriptBytes();
// The page template with its placeholders (%KEYVIO_MANAGER%, %CSS_URL%, ... %SID%).
const std::string& CardManagerTemplate();

// Decodes the images from their hexadecimal text; called once at program start (later calls
// do nothing). The accessors decode on first use as well.
void DecodeAssets();

// The characters &, <, >, " and ' as HTML character references.
std::string HtmlEscape(const std::string& text);

}  // namespace keyvio
