# The kit's binding to the core (public header zembo_kit.h, runtime under internal/) and its tests against a stand-in core library.
add_library(zembo_kit_binding STATIC
  ${CMAKE_CURRENT_LIST_DIR}/task_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal/binding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
)
target_include_directories(zembo_kit_binding PUBLIC ${PROJECT_SOURCE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(zembo_kit_binding PUBLIC Threads::Threads)

# The stand-in core: the same exported symbols, with faults a working core never produces.
add_library(zembo_fake_core SHARED
  ${CMAKE_CURRENT_LIST_DIR}/testing/fake_core.cpp
  $<TARGET_OBJECTS:zembo_ffi_runtime_exports>
)
target_link_libraries(zembo_fake_core PRIVATE zembo_ffi_glue)

zembo_test(kit_binding_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding_test.cpp ${CMAKE_CURRENT_LIST_DIR}/task_pool_test.cpp
  LIBS zembo_kit_binding zembo_fake_core)

# The kit over the real core: libzembo_ffi.so, end to end against a devserver process over QUIC.
add_library(zembo_kit_testing STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/devserver_process.cpp)
zembo_test(kit_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp
  LIBS zembo_kit_binding zembo_ffi zembo_kit_testing)
target_compile_definitions(kit_connection_test PRIVATE
  ZEMBO_DEVSERVER_EXE="$<TARGET_FILE:zembo-devserver>"
  ZEMBO_MAKE_TEST_CA="${PROJECT_SOURCE_DIR}/devserver/make-test-ca")
add_dependencies(kit_connection_test zembo-devserver)
