# The kit's binding to the core (ZemboFFI.generated) and its tests against a stand-in core library.
add_library(zembo_kit_binding STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ZemboFFI.generated.cpp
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
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/binding_test.cpp
  LIBS zembo_kit_binding zembo_fake_core)
