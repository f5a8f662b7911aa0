# Benchmarks of the devserver's storage backend without the network: chunk uploads through a session
# (verification and disk write, with and without fsync), chunk reads, stat and a 10,000-key listing,
# with SHA-256 of the same bytes as the baseline; opening a store of 100,000 chunks and reclamation passes
# over it. Run: build/bench/devstore_bench
add_executable(devstore_bench ${CMAKE_CURRENT_LIST_DIR}/devstore_bench.cpp)
target_link_libraries(devstore_bench PRIVATE zembo_devstore zembo_testing benchmark::benchmark)
