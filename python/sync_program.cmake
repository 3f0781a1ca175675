# Makes the program's folder in the bundle, DESTINATION, hold the files that
# LIST names (one path a line, relative to SOURCE) as SOURCE has them, SOURCE's
# folders that EXCLUDED does not leave out, and nothing else: what a program named before left there, files
# and folders gone from SOURCE, and bytecode whose source is not in LIST all
# go, as they are not installed either (a leftover folder would import as a
# namespace package). With PYTHON, the copy gets its bytecode (a source that
# does not compile reports itself when the program runs). Touches STAMP.

cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE DESTINATION LIST EXCLUDED STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "sync_program.cmake needs -D${var}=...")
  endif()
endforeach()

file(STRINGS "${LIST}" files)

# The folders the copy keeps: SOURCE's own but those that EXCLUDED's
# regular expressions (one a line) leave out, empty ones too, as an install
# has them, and every folder that holds a listed file.
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE "${SOURCE}" "${SOURCE}/*")
list(FILTER folders EXCLUDE REGEX "(^|/)__pycache__(/|$)")
file(STRINGS "${EXCLUDED}" excluded_regexes)
foreach(regex IN LISTS excluded_regexes)
  list(FILTER folders EXCLUDE REGEX "${regex}")
endforeach()
foreach(item IN LISTS folders)
  if(NOT IS_DIRECTORY "${SOURCE}/${item}" OR IS_SYMLINK "${SOURCE}/${item}")
    list(REMOVE_ITEM folders "${item}")
  endif()
endforeach()
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  while(NOT folder STREQUAL "" AND NOT folder IN_LIST folders)
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()

# Whether `path` (relative to DESTINATION) belongs in the copy: a listed
# file, a kept folder or its bytecode cache, or the bytecode of a listed
# source (FOLDER/__pycache__/NAME.TAG[.opt-N].pyc of FOLDER/NAME.py), each
# only as what it is in SOURCE (a file where a folder is now goes).
function(_belongs path out)
  set(full "${DESTINATION}/${path}")
  set(is_folder FALSE)
  if(IS_DIRECTORY "${full}" AND NOT IS_SYMLINK "${full}")
    set(is_folder TRUE)
  endif()
  set(belongs FALSE)
  if(path IN_LIST files)
    if(NOT IS_DIRECTORY "${full}")
      set(belongs TRUE)
    endif()
  elseif(path IN_LIST folders)
    set(belongs ${is_folder})
  elseif(path MATCHES "^((.*)/)?__pycache__$")
    if(is_folder AND (CMAKE_MATCH_2 STREQUAL "" OR CMAKE_MATCH_2 IN_LIST folders))
      set(belongs TRUE)
    endif()
  elseif(path MATCHES "^((.*/)?)__pycache__/([^./]+)\\.[^/]*\\.pyc$")
    if("${CMAKE_MATCH_1}${CMAKE_MATCH_3}.py" IN_LIST files)
      set(belongs TRUE)
    endif()
  endif()
  set(${out} ${belongs} PARENT_SCOPE)
endfunction()

if(IS_DIRECTORY "${DESTINATION}")
  # Deepest first, so that a folder is looked at after what is inside it.
  file(GLOB_RECURSE present LIST_DIRECTORIES true RELATIVE "${DESTINATION}" "${DESTINATION}/*")
  list(SORT present)
  list(REVERSE present)
  foreach(path IN LISTS present)
    _belongs("${path}" belongs)
    if(NOT belongs AND (EXISTS "${DESTINATION}/${path}" OR IS_SYMLINK "${DESTINATION}/${path}"))
      file(REMOVE_RECURSE "${DESTINATION}/${path}")
    endif()
  endforeach()
endif()
foreach(folder IN LISTS folders)
  file(MAKE_DIRECTORY "${DESTINATION}/${folder}")
endforeach()
file(MAKE_DIRECTORY "${DESTINATION}")
foreach(file IN LISTS files)
  file(COPY_FILE "${SOURCE}/${file}" "${DESTINATION}/${file}" ONLY_IF_DIFFERENT)
endforeach()
if(PYTHON)
  execute_process(COMMAND "${PYTHON}" -I -m compileall -q "${DESTINATION}"
                  OUTPUT_QUIET ERROR_QUIET)
endif()
file(TOUCH "${STAMP}")
