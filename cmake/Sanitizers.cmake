# Sanitizers apply to the whole build so that every library and test of a
# sanitized build folder is instrumented the same way.
if(TANDREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TANDREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TANDREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown TANDREL_SANITIZE value '${TANDREL_SANITIZE}'")
endif()
