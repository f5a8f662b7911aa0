# The devserver's storage backend: accounts, the on-disk store and the per-connection sessions.
# Included by devserver/CMakeLists.txt.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

set(ZEMBO_DEVSTORE_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(zembo_devstore STATIC
  ${ZEMBO_DEVSTORE_DIR}/util.cpp
  ${ZEMBO_DEVSTORE_DIR}/accounts.cpp
  ${ZEMBO_DEVSTORE_DIR}/storage.cpp
  ${ZEMBO_DEVSTORE_DIR}/session.cpp
)
target_link_libraries(zembo_devstore PUBLIC zembo_proto zembo_core OpenSSL::Crypto nlohmann_json::nlohmann_json)

zembo_test(devstore_test
  SOURCES
    ${ZEMBO_DEVSTORE_DIR}/accounts_test.cpp
    ${ZEMBO_DEVSTORE_DIR}/storage_test.cpp
    ${ZEMBO_DEVSTORE_DIR}/session_test.cpp
  LIBS zembo_devstore)
