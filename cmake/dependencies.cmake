# The libraries from outside that the subsystems build on, as the same targets on every system:
#   veltra_deps::hidapi, veltra_deps::libusb, veltra_deps::sodium, CURL::libcurl, and for the
#   tests' HTTPS server OpenSSL::SSL and OpenSSL::Crypto
# Linux: the distribution's (pkg-config, CMake's FindCURL). Windows: the static libraries that
# scripts/windows-deps builds from Debian's source packages, found through VELTRA_WINDOWS_DEPS
# (the prefix it prints), whose veltra-windows-deps.cmake defines the same targets and those the
# tests need (OpenSSL::SSL, OpenSSL::Crypto, GTest::…).
# What only one system has (GIO, libudev, ICU, libidn2, libarchive, WebKitGTK on Linux) is found
# where it is used.
if(WIN32)
  set(VELTRA_WINDOWS_DEPS "" CACHE PATH
      "The prefix of the Windows libraries (the last line scripts/windows-deps prints)")
  if(NOT EXISTS "${VELTRA_WINDOWS_DEPS}/veltra-windows-deps.cmake")
    message(FATAL_ERROR "VELTRA_WINDOWS_DEPS must name the prefix scripts/windows-deps prints "
                        "(it holds veltra-windows-deps.cmake), not '${VELTRA_WINDOWS_DEPS}'")
  endif()
  include(${VELTRA_WINDOWS_DEPS}/veltra-windows-deps.cmake)
  return()
endif()

# <target> <pkg-config module>: an imported target over the module, visible everywhere.
function(veltra_pkg_config_dependency target module)
  string(MAKE_C_IDENTIFIER "veltra_dep_${module}" prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::${prefix})
endfunction()

veltra_pkg_config_dependency(veltra_deps::hidapi hidapi-hidraw)
veltra_pkg_config_dependency(veltra_deps::libusb libusb-1.0)
veltra_pkg_config_dependency(veltra_deps::sodium libsodium)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
