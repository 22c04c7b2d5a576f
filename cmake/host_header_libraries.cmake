# Asio and nlohmann-json are header-only, so a cross build uses the build
# machine's copies. Adding the host's /usr/include itself would let its C
# library headers shadow the cross compiler's, so a directory in the build tree
# holds links to exactly these headers and nothing else.
find_path(TQ_HOST_ASIO_DIR asio.hpp HINTS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(TQ_HOST_JSON_DIR nlohmann/json.hpp HINTS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(TQ_HOST_HEADERS_DIR ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TQ_HOST_HEADERS_DIR})
foreach(entry asio asio.hpp)
  file(CREATE_LINK ${TQ_HOST_ASIO_DIR}/${entry} ${TQ_HOST_HEADERS_DIR}/${entry} SYMBOLIC)
endforeach()
file(CREATE_LINK ${TQ_HOST_JSON_DIR}/nlohmann ${TQ_HOST_HEADERS_DIR}/nlohmann SYMBOLIC)

set(ASIO_INCLUDE_DIR ${TQ_HOST_HEADERS_DIR})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TQ_HOST_HEADERS_DIR})
