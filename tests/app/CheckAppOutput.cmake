# Runs the application with XDG_DATA_HOME=DATA_HOME, after placing CONFIG (if
# given) as Tandrel/config.json there, and checks that it exits with 0 and
# that its output matches every regular expression of EXPECT.
file(REMOVE_RECURSE "${DATA_HOME}")
file(MAKE_DIRECTORY "${DATA_HOME}")
if(CONFIG)
  file(MAKE_DIRECTORY "${DATA_HOME}/Tandrel")
  file(COPY_FILE "${CONFIG}" "${DATA_HOME}/Tandrel/config.json")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "XDG_DATA_HOME=${DATA_HOME}" "${APP}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tandrel exited with ${status}\n${output}${errors}")
endif()
foreach(pattern IN LISTS EXPECT)
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "output does not match '${pattern}':\n${output}")
  endif()
endforeach()
