# The compile and link flags that Debian hardens its packages with, for every target of the
# project: the executables we ship (veltra-connect, jlflash) and the static libraries they are
# made of, so that tests and benchmarks run what is shipped. `hardening-check` (devscripts) is
# clean on both packaged executables (tests/packaging/check_packages.py, check "hardening").
#
#   -fstack-protector-strong       a canary in every function with a local array or address taken
#   -D_FORTIFY_SOURCE=2            checked variants of memcpy, snprintf, read, … where the size is
#                                  known; only in optimised builds (it needs -O1 or more) and never
#                                  under a sanitizer (AddressSanitizer intercepts the same calls)
#   -fstack-clash-protection       large stack frames are probed page by page
#   -fcf-protection                Intel CET: indirect branch tracking and shadow stack markers
#   -pie, -Wl,-z,relro,-z,now      position independent executable; full RELRO: every symbol
#                                  bound at start, then the GOT made read-only
#
# Each compile flag is used only where the compiler accepts it (clang for the fuzzers and
# sanitizers, mingw-w64 for the Windows compile check); the linker flags are ELF's, for Linux.
# VELTRA_HARDENING=OFF builds without them (to compare benchmarks, for instance).
option(VELTRA_HARDENING "Build with the distribution's hardening flags" ON)
if(NOT VELTRA_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)

# -Werror: a flag that the compiler only warns about (unsupported on this target) counts as absent.
# Windows probes large stack frames anyway (___chkstk_ms), and mingw-w64's GCC 12 fails with an
# internal error on some functions when stack-clash protection meets its SEH unwind data.
set(hardening_flags -fstack-protector-strong -fcf-protection)
if(NOT WIN32)
  list(APPEND hardening_flags -fstack-clash-protection)
endif()
foreach(flag IN LISTS hardening_flags)
  string(MAKE_C_IDENTIFIER "VELTRA_CXX_HAS${flag}" supported)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_compiler_flag("${flag} -Werror" ${supported})
  unset(CMAKE_REQUIRED_QUIET)
  if(${supported})
    add_compile_options(${flag})
  endif()
endforeach()

# A sanitizer build says so in VELTRA_SANITIZE, the fuzzers' in the compiler flags.
if(NOT VELTRA_SANITIZE AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "-fsanitize=")
  # -U first: a toolchain that already defines it (with another level) would warn of redefinition.
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # -fPIE, not CMake's POSITION_INDEPENDENT_CODE: that compiles static libraries with -fPIC,
  # whose calls between our own functions go through the PLT. The project has no shared library
  # (one would need -fPIC).
  add_compile_options(-fPIE)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>"
                   -Wl,-z,relro -Wl,-z,now)
endif()

if(WIN32)
  # mingw-w64's canaries and checked calls live in libssp, which the driver links when the
  # link is told of the stack protector; the executables get Windows' own protections: ASLR
  # with high entropy and DEP (binutils' defaults, named so they stay on).
  if(VELTRA_CXX_HAS_fstack_protector_strong)
    add_link_options(-fstack-protector-strong)
  endif()
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
endif()
