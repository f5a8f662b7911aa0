# Writes the system's root bundle (IN) into a C++ source (OUT) so that the client carries its trust
# anchors compiled in. Run at build time: cmake -DIN=... -DOUT=... -P embed_roots.cmake
file(READ "${IN}" pem)
string(FIND "${pem}" ")PEM\"" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${IN}; not edited by hand.\n"
  "#include <cstddef>\n"
  "namespace zembo_proto::quic {\n"
  "extern const char kBuiltinRootsPem[];\n"
  "extern const std::size_t kBuiltinRootsPemSize;\n"
  "const char kBuiltinRootsPem[] = R\"PEM(${pem})PEM\";\n"
  "const std::size_t kBuiltinRootsPemSize = sizeof(kBuiltinRootsPem) - 1;\n"
  "}  // namespace zembo_proto::quic\n")
file(RENAME "${OUT}.tmp" "${OUT}")
