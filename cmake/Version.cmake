# The build's version as a header: link `tandrel_version` and include
# "tandrel/Version.h".
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in
               ${CMAKE_BINARY_DIR}/generated/tandrel/Version.h @ONLY)
add_library(tandrel_version INTERFACE)
target_include_directories(tandrel_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
