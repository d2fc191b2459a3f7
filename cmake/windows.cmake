# The Windows build's libraries and settings (the `windows` preset, cmake/windows-toolchain.cmake).
#
# Built for the target by scripts/windows-sysroot: OpenSSL, zlib, libpng, fmt and googletest. Header-only
# here: nlohmann-json and tl::expected, taken from the host's packages. The windowing layer and
# the program need Qt for Windows, and the PipeWire camera service, avahi and PulseAudio are
# Linux's: those folders are left out (TOVRA_WINDOWS_AREAS and the folders' own lists).

set(TOVRA_WINDOWS_AREAS base platform net decode vcam app tools)

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# A static OpenSSL calls the socket and certificate-store libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)
if(NOT TARGET GTest::gtest AND TARGET GTest::GTest)
  add_library(GTest::gtest ALIAS GTest::GTest)
endif()

# The host's header-only libraries, each through a folder that holds only its own headers (the
# host's include folder as a whole would bring glibc's headers in).
set(tovra_windows_headers "${PROJECT_BINARY_DIR}/host-headers")
foreach(folder nlohmann tl)
  if(NOT EXISTS "/usr/include/${folder}")
    message(FATAL_ERROR "/usr/include/${folder} is missing (scripts/setup installs it)")
  endif()
  file(MAKE_DIRECTORY "${tovra_windows_headers}")
  file(CREATE_LINK "/usr/include/${folder}" "${tovra_windows_headers}/${folder}" SYMBOLIC)
endforeach()
add_library(tovra_host_headers INTERFACE)
target_include_directories(tovra_host_headers SYSTEM INTERFACE "${tovra_windows_headers}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE tovra_host_headers)
add_library(tl::expected INTERFACE IMPORTED)
target_link_libraries(tl::expected INTERFACE tovra_host_headers)

# Windows 10 and later; no min/max macros; the SDK's headers include only what they ask for.
target_compile_definitions(tovra_options INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# GCC 12 for mingw warns of overlapping copies inside std::string that cannot happen.
target_compile_options(tovra_options INTERFACE -Wno-restrict)

# Every test program runs under Wine in one session that the test run holds from its first test
# to its last, so the test programs do not each start and end Wine and its display.
add_test(NAME wine_session_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --hold)
add_test(NAME wine_session_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --release)
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine LABELS "unit;e2e")
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine LABELS "unit;e2e")
