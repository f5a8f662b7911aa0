# Sign-ins per second and the latency of a legitimate sign-in against a devserver process, quiet and
# while one address floods it with wrong passwords or half-sent Hellos.
# Run: build/bench/zembo-signin-bench [--devserver PATH] [--seconds N]
add_executable(zembo-signin-bench ${CMAKE_CURRENT_LIST_DIR}/signin_bench.cpp)
target_link_libraries(zembo-signin-bench PRIVATE zembo_ffi_core zembo_kit_testing zembo_flood_peer)
target_compile_definitions(zembo-signin-bench PRIVATE
  ZEMBO_DEVSERVER_EXE="$<TARGET_FILE:zembo-devserver>"
  ZEMBO_FLOOD_PEER_EXE="$<TARGET_FILE:zembo-flood-peer>"
  ZEMBO_MAKE_TEST_CA="${PROJECT_SOURCE_DIR}/devserver/make-test-ca")
add_dependencies(zembo-signin-bench zembo-devserver)
