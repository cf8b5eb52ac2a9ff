# Turns a file into a C++ source holding its bytes, so the program never
# reads it from disk at run time.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR n "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "#include <cstddef>\nnamespace plugin {\nextern const char kManifestBytes[] = {${body} 0};\nextern const std::size_t kManifestSize = ${n};\n}\n")
