# The domain's folder (FUSE host + extension) against the kit's own transfers, in one run; needs the
# ZemboFileProvider host, so it joins the build once the extension does.
if(EXISTS ${PROJECT_SOURCE_DIR}/fileprovider/CMakeLists.txt)
  add_executable(folder_bench ${CMAKE_CURRENT_LIST_DIR}/folder_bench.cpp)
  target_link_libraries(folder_bench PRIVATE zembo_fileprovider_host zembo_kit_binding zembo_ffi zembo_kit zembo_kit_testing)
  target_compile_definitions(folder_bench PRIVATE
    ZEMBO_DEVSERVER_EXE="$<TARGET_FILE:zembo-devserver>"
    ZEMBO_MAKE_TEST_CA="${PROJECT_SOURCE_DIR}/devserver/make-test-ca"
    ZEMBO_FILE_PROVIDER_EXE="$<TARGET_FILE:ZemboFileProvider>")
  add_dependencies(folder_bench zembo-devserver ZemboFileProvider)
endif()
