# The window's list over a folder of 10,000 files: first paint and one typed search character.
# Runs offscreen; the sign-in token goes to a throwaway keyring: scripts/with-keyring build/bench/ui_bench
if(TARGET zembo_ui)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)
  add_executable(ui_bench ${CMAKE_CURRENT_LIST_DIR}/ui_bench.cpp)
  target_link_libraries(ui_bench PRIVATE zembo_ui benchmark::benchmark)
endif()
