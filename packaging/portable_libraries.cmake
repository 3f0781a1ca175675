# The portable bundle: norvale_install_portable_libraries() adds the install
# rule that copies into the installed bundle's lib/ the system libraries
# that its binaries need beyond a desktop's baseline, and points them there
# (portable_libraries.py). It must be the last rule that puts a binary into
# lib/: it reads what is there. The rule is the component "portable", which
# a distribution's package leaves out to depend on the system's libraries
# instead. Used by packaging/ and by the Flutter plugin folder (linux/).

find_program(NORVALE_PATCHELF patchelf)
find_program(NORVALE_OBJCOPY objcopy)
find_program(NORVALE_READELF readelf)
if(NOT NORVALE_PATCHELF OR NOT NORVALE_OBJCOPY OR NOT NORVALE_READELF)
  message(FATAL_ERROR "Installing the bundle needs patchelf and binutils (scripts/install-deps.sh)")
endif()

set(_norvale_portable_script "${CMAKE_CURRENT_LIST_DIR}/portable_libraries.py")

function(norvale_install_portable_libraries)
  install(CODE "
    string(RANDOM LENGTH 12 _norvale_ptag)
    set(_norvale_copied \"${CMAKE_CURRENT_BINARY_DIR}/portable-\${_norvale_ptag}.txt\")
    file(WRITE \"\${_norvale_copied}\" \"\")
    execute_process(
      COMMAND \"${NORVALE_PYTHON_EXECUTABLE}\" -I \"${_norvale_portable_script}\"
              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib\" \"\${_norvale_copied}\"
      RESULT_VARIABLE rc)
    file(STRINGS \"\${_norvale_copied}\" _norvale_copies)
    file(REMOVE \"\${_norvale_copied}\")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"portable_libraries.py failed: \${rc}\")
    endif()
    # The manifest names files without DESTDIR, as CMake's own entries do.
    string(LENGTH \"\$ENV{DESTDIR}\" _norvale_destdir_length)
    foreach(_norvale_copy IN LISTS _norvale_copies)
      string(SUBSTRING \"\${_norvale_copy}\" \${_norvale_destdir_length} -1 _norvale_copy)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_norvale_copy}\")
    endforeach()" COMPONENT portable)
endfunction()
