# Completes the application bundle: dfu-util beside the executable and the
# window fonts in the resource folder.
file(MAKE_DIRECTORY ${MACOS_DIR})
if(DFU_UTIL AND NOT EXISTS ${MACOS_DIR}/dfu-util)
  file(CREATE_LINK ${DFU_UTIL} ${MACOS_DIR}/dfu-util SYMBOLIC)
endif()
if(PYTHON AND EXISTS ${SOURCE_DIR}/scripts/make-fonts.py)
  execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/scripts/make-fonts.py ${RESOURCES_DIR}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(STATUS "Window fonts not made; the window uses the default font")
  endif()
endif()
