# The exported interface's machinery: buffers, futures, progress proxies (zembo_ffi_glue), and the
# exported functions that need no connection object, as object libraries so that the real library
# and the kit's stand-in core can each take the parts they export.
add_library(zembo_ffi_glue STATIC
  ${CMAKE_CURRENT_LIST_DIR}/buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/future.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
)
target_link_libraries(zembo_ffi_glue PUBLIC zembo_proto)

add_library(zembo_ffi_runtime_exports OBJECT ${CMAKE_CURRENT_LIST_DIR}/exports_runtime.cpp)
target_link_libraries(zembo_ffi_runtime_exports PUBLIC zembo_ffi_glue)
add_library(zembo_ffi_contract_exports OBJECT ${CMAKE_CURRENT_LIST_DIR}/exports_contract.cpp)

zembo_test(ffi_glue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/future_test.cpp ${CMAKE_CURRENT_LIST_DIR}/buffer_test.cpp
          $<TARGET_OBJECTS:zembo_ffi_runtime_exports> $<TARGET_OBJECTS:zembo_ffi_contract_exports>
  LIBS zembo_ffi_glue)
