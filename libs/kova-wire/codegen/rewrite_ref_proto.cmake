# Copies a .proto file for the libprotobuf reference build with every package
# `kova.X` renamed to `kova_ref.X`, so that the reference classes and ours can
# link into one binary. Usage: cmake -DIN=<file> -DOUT=<file> -P <this file>
file(READ "${IN}" text)
string(REGEX REPLACE "package([ \t]+)kova;" "package\\1kova_ref;" text "${text}")
string(REGEX REPLACE "([^A-Za-z0-9_\"/])kova\\." "\\1kova_ref." text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
