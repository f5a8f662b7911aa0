# Benchmarks of the file-provider extension: a first enumeration of a large folder, and a working-set
# enumeration against a devserver beside the same listing and stats through the kit.
add_executable(fileprovider_bench ${CMAKE_CURRENT_LIST_DIR}/fileprovider_bench.cpp)
target_link_libraries(fileprovider_bench PRIVATE zembo_fileprovider zembo_kit_testing benchmark::benchmark)
target_compile_definitions(fileprovider_bench PRIVATE
  ZEMBO_DEVSERVER_EXE="$<TARGET_FILE:zembo-devserver>"
  ZEMBO_MAKE_TEST_CA="${PROJECT_SOURCE_DIR}/devserver/make-test-ca")
add_dependencies(fileprovider_bench zembo-devserver)
