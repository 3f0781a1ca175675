# The bundle's CPython prepared for installation: its libraries without
# debug information (kept in NORVALE_DEBUG_DIR) and its standard library as
# bytecode (lean_bundle.py python), installed into lib/ as the component
# "python". Used by packaging/ and by the Flutter plugin folder (linux/);
# needs python/ (NorvalePythonProgram.cmake) first.

set(NORVALE_DEBUG_DIR "${CMAKE_BINARY_DIR}/debug")
set(NORVALE_LEAN_PYTHON_DIR "${CMAKE_BINARY_DIR}/lean-python")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+).*" "python\\1\\2.zip" NORVALE_PYTHON_ZIP_NAME
       "${NORVALE_PYTHON_VERSION}")
set(_lean_libs "${NORVALE_PYTHON_VERSIONED_LIB}")
if(NORVALE_PYTHON_STABLE_LIB)
  list(APPEND _lean_libs "${NORVALE_PYTHON_STABLE_LIB}")
endif()
set(_lean_stamp "${CMAKE_CURRENT_BINARY_DIR}/lean-python.stamp")
add_custom_command(OUTPUT "${_lean_stamp}"
  COMMAND "${NORVALE_PYTHON_EXECUTABLE}" -I "${CMAKE_CURRENT_LIST_DIR}/lean_bundle.py" python
          "${NORVALE_BUNDLE_DIR}/lib/${NORVALE_PYTHON_STDLIB_NAME}" "${NORVALE_LEAN_PYTHON_DIR}"
          "${NORVALE_DEBUG_DIR}" ${_lean_libs}
  COMMAND "${CMAKE_COMMAND}" -E touch "${_lean_stamp}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/lean_bundle.py" ${_lean_libs}
          "${NORVALE_PYTHON_STDLIB_STAMP}"
  COMMENT "Preparing the bundle's Python for installation: bytecode, no debug information"
  VERBATIM)
add_custom_target(norvale_lean_python ALL DEPENDS "${_lean_stamp}")
add_dependencies(norvale_lean_python norvale_python_stdlib)
# The interpreter: in the portable bundle always, in the Debian package
# only where it cannot depend on the distribution's (package.cmake).
install(DIRECTORY "${NORVALE_LEAN_PYTHON_DIR}/lib/" DESTINATION lib COMPONENT python)
