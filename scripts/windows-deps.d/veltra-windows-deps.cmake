# The static Windows libraries that scripts/windows-deps built into this folder, as IMPORTED
# targets for a mingw-w64 build: include() this file.
#
#   veltra_deps::hidapi    <hidapi.h>, <hidapi_winapi.h>
#   veltra_deps::libusb    <libusb.h>
#   veltra_deps::sodium    <sodium.h>
#   CURL::libcurl          <curl/curl.h>  (Schannel, WinIDN, zlib; defines CURL_STATICLIB)
#   OpenSSL::Crypto, OpenSSL::SSL
#   GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main
#
# The names are those of the Linux build where one exists. A target that exists already (an
# earlier include, or a find_package of the same library) is left as it is. Paths are relative to
# this file, so the folder may move; zlib is Debian's static libz-mingw-w64-dev, see
# VELTRA_WINDOWS_DEPS_ZLIB. Link the program with -static.
cmake_minimum_required(VERSION 3.20)
get_filename_component(VELTRA_WINDOWS_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
# Not the import library libz.dll.a: that one would need zlib1.dll beside the program.
set(VELTRA_WINDOWS_DEPS_ZLIB "@ZLIB_LIBRARY@" CACHE FILEPATH
  "Static zlib (libz.a) that libcurl of the Windows dependencies links")

# _veltra_deps_import(<target> <file in lib/> <folder in include/> [LINK libs...] [DEFINE defs...])
function(_veltra_deps_import name file include)
  if(TARGET ${name})
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "LINK;DEFINE")
  set(lib "${VELTRA_WINDOWS_DEPS_PREFIX}/lib/${file}")
  if(NOT EXISTS "${lib}")
    message(FATAL_ERROR "veltra-windows-deps: ${lib} is missing; run scripts/windows-deps")
  endif()
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${VELTRA_WINDOWS_DEPS_PREFIX}/${include}"
    INTERFACE_LINK_LIBRARIES "${arg_LINK}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINE}")
endfunction()

# hidapi loads hid.dll and cfgmgr32.dll itself at run time.
_veltra_deps_import(veltra_deps::hidapi libhidapi.a include/hidapi)
_veltra_deps_import(veltra_deps::libusb libusb-1.0.a include/libusb-1.0)
# randombytes uses RtlGenRandom (SystemFunction036 in advapi32).
_veltra_deps_import(veltra_deps::sodium libsodium.a include LINK advapi32)

if(NOT TARGET veltra_deps::zlib)
  if(NOT EXISTS "${VELTRA_WINDOWS_DEPS_ZLIB}")
    message(FATAL_ERROR "veltra-windows-deps: ${VELTRA_WINDOWS_DEPS_ZLIB} is missing "
      "(libz-mingw-w64-dev); set VELTRA_WINDOWS_DEPS_ZLIB")
  endif()
  add_library(veltra_deps::zlib STATIC IMPORTED GLOBAL)
  set_target_properties(veltra_deps::zlib PROPERTIES IMPORTED_LOCATION "${VELTRA_WINDOWS_DEPS_ZLIB}")
endif()
_veltra_deps_import(CURL::libcurl libcurl.a include
  LINK veltra_deps::zlib ws2_32 normaliz crypt32 bcrypt advapi32 winmm
  DEFINE CURL_STATICLIB)

_veltra_deps_import(OpenSSL::Crypto libcrypto.a include LINK ws2_32 gdi32 crypt32 advapi32 user32)
_veltra_deps_import(OpenSSL::SSL libssl.a include LINK OpenSSL::Crypto)

# GoogleTest was built on Win32 threads (GTEST_HAS_PTHREAD=0 is in its interface); a consumer
# compiled with another value would disagree with the library about its own classes' layout.
_veltra_deps_import(GTest::gtest libgtest.a include DEFINE GTEST_HAS_PTHREAD=0)
_veltra_deps_import(GTest::gtest_main libgtest_main.a include LINK GTest::gtest)
_veltra_deps_import(GTest::gmock libgmock.a include LINK GTest::gtest)
_veltra_deps_import(GTest::gmock_main libgmock_main.a include LINK GTest::gmock)
