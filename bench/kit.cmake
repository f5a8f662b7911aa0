# Benchmarks of the kit's shared local state.
add_executable(item_map_bench ${CMAKE_CURRENT_LIST_DIR}/item_map_bench.cpp)
target_link_libraries(item_map_bench PRIVATE zembo_kit benchmark::benchmark)
