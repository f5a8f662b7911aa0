# The exported interface's machinery: buffers, futures, progress proxies, the contract.
add_library(zembo_ffi_glue STATIC
  ${CMAKE_CURRENT_LIST_DIR}/buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/future.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exports_runtime.cpp
)
target_link_libraries(zembo_ffi_glue PUBLIC zembo_proto)

zembo_test(ffi_glue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/future_test.cpp ${CMAKE_CURRENT_LIST_DIR}/buffer_test.cpp
  LIBS zembo_ffi_glue)
