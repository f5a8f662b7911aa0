# Transfers over an emulated wide-area path: bench/wan starts the devserver, the ngtcp2 example
# peers and, for each path shape, zembo-wan-relay between them and their clients, and prints the
# figures of zembo-wan-bench beside the peers' and the shape's ideal.
find_package(Threads REQUIRED)
add_executable(zembo-wan-relay ${CMAKE_CURRENT_LIST_DIR}/wan_relay.cpp)
target_link_libraries(zembo-wan-relay PRIVATE Threads::Threads)
add_executable(zembo-wan-bench ${CMAKE_CURRENT_LIST_DIR}/wan_bench.cpp)
target_link_libraries(zembo-wan-bench PRIVATE zembo_kit_binding zembo_ffi)
