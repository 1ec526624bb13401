# Writes OUTPUT, a C++ source defining keyvio::YuiScriptBytes(): the files of INPUTS (a
# ";"-separated list) joined in order, byte for byte.
set(hex "")
foreach(f IN LISTS INPUTS)
    file(READ "${f}" part HEX)
    string(APPEND hex "${part}")
endforeach()
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){24})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the YUI 2 build files; not edited by hand.
#include <string>
namespace keyvio {
namespace {
const char kBytes[${size} + 1] = {
${body}0};
}  // namespace
const std::string& YuiScriptBytes() {
    static const std::string bytes(kBytes, ${size});
    return bytes;
}
}  // namespace keyvio
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
