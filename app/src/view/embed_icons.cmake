# Writes a C++ source holding the icon texts back to back in one static block, in the order
# of NAMES, with each text's size. Run by the build (cmake -P); nothing is downloaded.
#   cmake -DDIR=<icons folder> -DNAMES="a;b;..." -DOUT=<file.cpp> -P embed_icons.cmake
set(bytes "")
set(sizes "")
foreach(name ${NAMES})
  file(READ "${DIR}/${name}.svg" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND bytes "    // ${name}\n    ${hex}\n")
  string(APPEND sizes "${size}, ")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from app/src/view/icons by embed_icons.cmake; do not edit.
#include <cstddef>

namespace view::detail {

extern const unsigned char kIconBlock[] = {
${bytes}};
extern const size_t kIconSizes[] = {${sizes}};

}  // namespace view::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
