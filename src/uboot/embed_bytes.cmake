# Writes a C++ source that defines `std::span<const std::uint8_t> veltra::${FUNCTION}()` with the
# bytes of INPUT embedded, or an empty span when INPUT is empty or its size is not SIZE.
#   cmake -DINPUT=<file or empty> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -DSIZE=<bytes>
#         [-DQUIET=ON] -P embed_bytes.cmake
set(body "  return {};")
set(table "")
set(origin "no file")
if(INPUT)
  file(SIZE "${INPUT}" actual_size)
  set(origin "${INPUT}")
  if(actual_size EQUAL SIZE)
    file(READ "${INPUT}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " hex "${hex}")
    set(table "const std::array<std::uint8_t, ${SIZE}> kBytes{\n    ${hex}\n};\n")
    set(body "  return kBytes;")
  else()
    if(NOT QUIET)
      message(WARNING "${INPUT} has ${actual_size} bytes, not ${SIZE}: it is not embedded")
    endif()
    set(origin "nothing: ${INPUT} had ${actual_size} bytes")
  endif()
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${origin}; do not edit.
#include <array>
#include <cstdint>
#include <span>

namespace veltra {

namespace {
${table}}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() {
${body}
}

}  // namespace veltra
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
