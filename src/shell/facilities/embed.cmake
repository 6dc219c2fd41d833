# veltra_embed_text(<input file> <output header> <C++ name>): the file's text as a
# `inline constexpr std::string_view` in namespace veltra::embedded. CMake re-runs when the file
# changes.
function(veltra_embed_text input output name)
  file(READ ${input} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(CONFIGURE OUTPUT ${output} CONTENT
"#pragma once
// Generated from ${input}; do not edit.
#include <string_view>
namespace veltra::embedded {
inline constexpr std::string_view ${name} = R\"veltra_embed(@text@)veltra_embed\";
}  // namespace veltra::embedded
" @ONLY)
endfunction()
