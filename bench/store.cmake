# The application state against a devserver: refresh against the kit's own list + stats, derived
# values, and a folder upload with and without coalesced refreshes. Run it inside scripts/with-keyring.
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE zembo_store zembo_kit_testing)
target_compile_definitions(store_bench PRIVATE
  ZEMBO_DEVSERVER_EXE="$<TARGET_FILE:zembo-devserver>"
  ZEMBO_MAKE_TEST_CA="${PROJECT_SOURCE_DIR}/devserver/make-test-ca")
add_dependencies(store_bench zembo-devserver)
