# Connection setup on loopback, reusing the process: QUIC + TLS 1.3 handshakes per second, and the
# whole open of a connection object (endpoint, handshakes, control stream, Hello/HelloAck); and the
# transport's upload throughput of 64 chunks of 4 MiB to a sink server in a process of its own, and
# its download throughput of 64 chunks fetched one after another from that server.
# Run: build/bench/quic_bench
add_executable(quic_bench ${CMAKE_CURRENT_LIST_DIR}/quic_bench.cpp)
target_link_libraries(quic_bench PRIVATE zembo_ffi_core zembo_testing benchmark::benchmark)
target_compile_definitions(quic_bench PRIVATE ZEMBO_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}")
