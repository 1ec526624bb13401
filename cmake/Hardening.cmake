# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all, less
# what needs a newer toolchain): position-independent executables, stack protector, fortified
# string and memory functions, read-only relocations resolved at start-up. On in every
# optimised build that is not instrumented (the sanitizers and the fuzzer bring their own
# runtime and fortify gets in their way).
option(KEYVIO_HARDENING "Build with Debian's hardening flags (optimised builds)" ON)
set(KEYVIO_HARDENED OFF)
if(KEYVIO_HARDENING AND NOT KEYVIO_SANITIZE AND NOT KEYVIO_TSAN AND NOT KEYVIO_FUZZ)
    set(KEYVIO_HARDENED ON)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    set(keyvio_optimised "$<NOT:$<CONFIG:Debug>>")
    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                        "$<${keyvio_optimised}:-U_FORTIFY_SOURCE>"
                        "$<${keyvio_optimised}:-D_FORTIFY_SOURCE=2>")
    add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
