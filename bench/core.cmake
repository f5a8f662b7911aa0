# Benchmarks of the content model: hashing against libcrypto called directly, and building the
# manifest of a cached 1 GiB file. Run: build/bench/core_bench
add_executable(core_bench ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp)
target_link_libraries(core_bench PRIVATE zembo_core benchmark::benchmark)
