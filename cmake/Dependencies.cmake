# Third-party libraries, all installed from Debian packages by scripts/setup.sh.
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
find_package(nlohmann_json 3 REQUIRED)
# The loopback server: Boost.Beast on Boost.Asio, header-only (libboost-dev).
find_package(Boost 1.74 REQUIRED)
if(KEYVIO_TESTS)
    # The model-based tests (tests/model).
    find_package(rapidcheck REQUIRED)
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus)

# The server certificate check hooks into OpenSSL's verification through libcurl: a libcurl built
# on another TLS library would take the hook for something else or ignore it. Refuse to build
# against one.
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LIBRARIES CURL::libcurl)
check_cxx_source_runs([=[
#include <curl/curl.h>
#include <cstring>
int main() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0 ? 0 : 1;
}
]=] KEYVIO_CURL_USES_OPENSSL)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT KEYVIO_CURL_USES_OPENSSL)
    message(FATAL_ERROR "libcurl must be built on OpenSSL (Debian package libcurl4-openssl-dev): "
                        "the server certificate check needs OpenSSL's verification callback.")
endif()
