# cmake -DINPUT=<pem bundle> -DOUTPUT=<file.cpp> -P embed_roots.cmake
# Writes a translation unit defining the bytes of INPUT (see trusted_roots.cpp).
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _hex_len)
math(EXPR _size "${_hex_len} / 2")
if(_size EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Break the initialiser into lines of 32 bytes; compilers dislike megabyte-long lines.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace platform::tls::detail {\n"
  "extern const unsigned char kTrustedRootsPem[];\n"
  "extern const std::size_t kTrustedRootsPemSize;\n"
  "const unsigned char kTrustedRootsPem[] = {\n${_bytes}\n0x00};\n"
  "const std::size_t kTrustedRootsPemSize = ${_size};\n"
  "}  // namespace platform::tls::detail\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
