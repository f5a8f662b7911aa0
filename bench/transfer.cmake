# Whole transfers on loopback against the devserver, with their baselines; driven by bench/run, which
# starts the devserver and the baseline peers and prints the figures and ratios.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
add_executable(zembo-transfer-bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
target_link_libraries(zembo-transfer-bench PRIVATE zembo_ffi_core OpenSSL::Crypto)
add_executable(zembo-tcp-copy ${CMAKE_CURRENT_LIST_DIR}/tcp_copy.cpp)
target_link_libraries(zembo-tcp-copy PRIVATE zembo_core Threads::Threads)
add_executable(zembo-udp-pingpong ${CMAKE_CURRENT_LIST_DIR}/udp_pingpong.cpp)
