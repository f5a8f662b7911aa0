# Benchmarks of the kit's shared local state.
add_executable(item_map_bench ${CMAKE_CURRENT_LIST_DIR}/item_map_bench.cpp)
target_link_libraries(item_map_bench PRIVATE zembo_kit benchmark::benchmark)

# The kit's per-call overhead against the C interface itself, both over QUIC to a devserver.
add_executable(kit_call_bench ${CMAKE_CURRENT_LIST_DIR}/kit_call_bench.cpp)
target_link_libraries(kit_call_bench PRIVATE zembo_kit_binding zembo_ffi zembo_kit_testing benchmark::benchmark)
target_compile_definitions(kit_call_bench PRIVATE
  ZEMBO_DEVSERVER_EXE="$<TARGET_FILE:zembo-devserver>"
  ZEMBO_MAKE_TEST_CA="${PROJECT_SOURCE_DIR}/devserver/make-test-ca")
add_dependencies(kit_call_bench zembo-devserver)
