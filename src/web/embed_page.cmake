# Turns page.html into a C++ source holding its bytes, so the page ships inside the program.
# Called with -DIN=<page.html> -DOUT=<page_data.cpp>.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from page.html at build time.\n#include \"web/page.h\"\n\nnamespace zl::web {\nnamespace {\nconst unsigned char kPage[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view pageHTML() {\n    return {reinterpret_cast<const char*>(kPage), ${size}};\n}\n\n}  // namespace zl::web\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
