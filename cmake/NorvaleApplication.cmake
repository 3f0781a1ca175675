# The application's identity: its names, version, texts and icon, read from
# one identity file of set() lines (docs/application-identity.md), checked,
# and turned into the forms that the desktop entries, the metainfo, the
# manual page and the Debian package need.
#
#   norvale_read_application_identity(<file>)
#     reads <file> and sets, in the caller's scope, the identity's variables
#     (APPLICATION_ID, APPLICATION_TITLE, BINARY_NAME, APPLICATION_VERSION,
#     APPLICATION_SUMMARY, APPLICATION_DESCRIPTION, APPLICATION_ICON as an
#     absolute path, and the optional APPLICATION_* ones, with the demo's
#     values where the file sets none), the derived APPLICATION_ICON_SIZE,
#     and NORVALE_IDENTITY_FILE. Stops configuring, naming the file and the
#     variable, at a value that a part of the system would refuse.
#   norvale_check_application_names(<where>)
#     checks the APPLICATION_ID, APPLICATION_TITLE and BINARY_NAME (there the
#     executable's name, no package's) that are set: a Flutter application's
#     linux/CMakeLists.txt sets them itself.
include_guard(GLOBAL)

# Optional variables and their defaults: the demo's own values.
macro(_norvale_identity_defaults)
  set(APPLICATION_HOMEPAGE "https://norvale.zemtra.example/")
  set(APPLICATION_DEVELOPER "Zemtra")
  set(APPLICATION_DEVELOPER_ID "example.zemtra")
  set(APPLICATION_MAINTAINER "Zemtra Norvale maintainers <norvale@zemtra.example>")
  set(APPLICATION_COPYRIGHT "2026 Zemtra")
  set(APPLICATION_LICENSE "LicenseRef-proprietary")
  set(APPLICATION_LICENSE_TEXT
      "All rights reserved by Zemtra. No license is granted beyond using the application as distributed.")
  set(APPLICATION_CATEGORIES "System;Monitor")
  set(APPLICATION_KEYWORDS "system;figures;monitor")
  # Where empty, the build decides: the release date from the build's
  # SOURCE_DATE_EPOCH, a generated changelog, nothing left out.
  set(APPLICATION_RELEASE_DATE "")
  set(APPLICATION_CHANGELOG "")
  set(APPLICATION_PROGRAM_EXCLUDE "")
endmacro()
set(_NORVALE_IDENTITY_OPTIONAL
  APPLICATION_HOMEPAGE APPLICATION_DEVELOPER APPLICATION_DEVELOPER_ID APPLICATION_MAINTAINER
  APPLICATION_COPYRIGHT APPLICATION_LICENSE APPLICATION_LICENSE_TEXT APPLICATION_CATEGORIES
  APPLICATION_KEYWORDS APPLICATION_RELEASE_DATE APPLICATION_CHANGELOG APPLICATION_PROGRAM_EXCLUDE)
set(_NORVALE_IDENTITY_REQUIRED
  APPLICATION_ID APPLICATION_TITLE BINARY_NAME APPLICATION_VERSION APPLICATION_SUMMARY
  APPLICATION_DESCRIPTION APPLICATION_ICON)
# The sizes of the hicolor theme's application icons.
set(_NORVALE_ICON_SIZES 16 22 24 32 36 48 64 72 96 128 192 256 512)

# The message's text may come in several strings, which are joined.
macro(_norvale_identity_error variable)
  message(FATAL_ERROR "${_norvale_identity_where}: ${variable} " ${ARGN})
endmacro()

# What GApplication (g_application_id_is_valid) and a desktop entry's file
# name take: reverse-DNS, at least two elements, [A-Za-z0-9_-] each, none
# empty or starting with a digit, at most 255 characters.
function(_norvale_check_application_id)
  set(element "[A-Za-z_-][A-Za-z0-9_-]*")
  string(LENGTH "${APPLICATION_ID}" length)
  if(NOT APPLICATION_ID MATCHES "^${element}(\\.${element})+$" OR length GREATER 255)
    _norvale_identity_error(APPLICATION_ID "\"${APPLICATION_ID}\" is no application ID: a "
      "reverse-DNS name of at least two elements separated by dots, each of letters, digits, "
      "_ and -, not starting with a digit, e.g. org.example.MyApp")
  endif()
endfunction()

# The name of the command that starts the application: runner started
# under python, python3 or python3.N is the bundle's interpreter, not the
# application.
function(_norvale_check_command_name)
  if(BINARY_NAME STREQUAL "" OR BINARY_NAME MATCHES "/")
    _norvale_identity_error(BINARY_NAME "\"${BINARY_NAME}\" is no command name")
  endif()
  if(BINARY_NAME MATCHES "^python(3(\\.[0-9]+)?)?$")
    _norvale_identity_error(BINARY_NAME "\"${BINARY_NAME}\" is an interpreter's name: a "
      "command of that name starts a Python interpreter instead of the application")
  endif()
endfunction()

# The command's name is the Debian package's too.
function(_norvale_check_binary_name)
  _norvale_check_command_name()
  if(NOT BINARY_NAME MATCHES "^[a-z0-9][a-z0-9+.-]+$")
    _norvale_identity_error(BINARY_NAME "\"${BINARY_NAME}\" is no Debian package name: at "
      "least two characters of lower-case letters, digits, +, - and ., starting with a "
      "letter or digit")
  endif()
endfunction()

# One line of text, not empty, at most `limit` characters (0: no limit).
function(_norvale_check_line variable limit)
  set(value "${${variable}}")
  string(STRIP "${value}" stripped)
  if(stripped STREQUAL "")
    _norvale_identity_error(${variable} "is empty")
  endif()
  if(value MATCHES "[\n\r\t]" OR NOT stripped STREQUAL value)
    _norvale_identity_error(${variable} "must be one line without tabs or surrounding blanks")
  endif()
  string(LENGTH "${value}" length)
  if(limit GREATER 0 AND length GREATER limit)
    _norvale_identity_error(${variable} "is ${length} characters long; at most ${limit}")
  endif()
endfunction()

function(norvale_check_application_names where)
  set(_norvale_identity_where "${where}")
  if(DEFINED APPLICATION_ID)
    _norvale_check_application_id()
  endif()
  if(DEFINED APPLICATION_TITLE)
    _norvale_check_line(APPLICATION_TITLE 0)
  endif()
  if(DEFINED BINARY_NAME)
    _norvale_check_command_name()
  endif()
endfunction()

# The icon's side in pixels: a PNG file, square, of a size that the hicolor
# theme has a folder for.
function(_norvale_check_icon out)
  if(NOT EXISTS "${APPLICATION_ICON}" OR IS_DIRECTORY "${APPLICATION_ICON}")
    _norvale_identity_error(APPLICATION_ICON "names no file: ${APPLICATION_ICON}")
  endif()
  file(READ "${APPLICATION_ICON}" header LIMIT 24 HEX)
  if(NOT header MATCHES "^89504e470d0a1a0a........49484452(........)(........)$")
    _norvale_identity_error(APPLICATION_ICON "is no PNG image: ${APPLICATION_ICON}")
  endif()
  math(EXPR width "0x${CMAKE_MATCH_1}")
  math(EXPR height "0x${CMAKE_MATCH_2}")
  if(NOT width EQUAL height)
    _norvale_identity_error(APPLICATION_ICON "is ${width}x${height} pixels: it must be square")
  endif()
  list(FIND _NORVALE_ICON_SIZES "${width}" size_index)
  if(size_index LESS 0)
    string(REPLACE ";" ", " sizes "${_NORVALE_ICON_SIZES}")
    _norvale_identity_error(APPLICATION_ICON "is ${width}x${height} pixels, a size that the "
      "hicolor icon theme has no folder for: it must be one of ${sizes} pixels square")
  endif()
  set(${out} ${width} PARENT_SCOPE)
endfunction()

# A date of the calendar's form, YYYY-MM-DD, or none.
function(_norvale_check_release_date)
  set(month "(0[1-9]|1[0-2])")
  set(day "(0[1-9]|[12][0-9]|3[01])")
  if(NOT APPLICATION_RELEASE_DATE STREQUAL "" AND
     NOT APPLICATION_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-${month}-${day}$")
    _norvale_identity_error(APPLICATION_RELEASE_DATE "\"${APPLICATION_RELEASE_DATE}\" is no "
      "date of the form YYYY-MM-DD, e.g. 2026-12-10")
  endif()
endfunction()

# The author's Debian changelog: its first entry is this package's version.
function(_norvale_check_changelog)
  if(NOT EXISTS "${APPLICATION_CHANGELOG}" OR IS_DIRECTORY "${APPLICATION_CHANGELOG}")
    _norvale_identity_error(APPLICATION_CHANGELOG "names no file: ${APPLICATION_CHANGELOG}")
  endif()
  file(STRINGS "${APPLICATION_CHANGELOG}" first LIMIT_COUNT 1)
  set(entry "${BINARY_NAME} (${APPLICATION_VERSION})")
  string(FIND "${first} " "${entry} " at)
  if(NOT at EQUAL 0)
    _norvale_identity_error(APPLICATION_CHANGELOG "${APPLICATION_CHANGELOG} does not start "
      "with an entry of this package's version: its first line must start with \"${entry} \"")
  endif()
endfunction()

function(norvale_read_application_identity file)
  get_filename_component(file "${file}" ABSOLUTE)
  set(_norvale_identity_where "${file}")
  foreach(variable IN LISTS _NORVALE_IDENTITY_REQUIRED)
    unset(${variable})
  endforeach()
  # The file sees none of the caller's identity, only its own set() lines.
  _norvale_identity_defaults()
  include("${file}")

  foreach(variable IN LISTS _NORVALE_IDENTITY_REQUIRED)
    if(NOT DEFINED ${variable})
      _norvale_identity_error(${variable} "is not set")
    endif()
  endforeach()
  _norvale_check_application_id()
  _norvale_check_binary_name()
  _norvale_check_line(APPLICATION_TITLE 0)
  # Debian's synopsis, which AppStream's summary shares, fits a line.
  _norvale_check_line(APPLICATION_SUMMARY 80)
  if(APPLICATION_SUMMARY MATCHES "\\.$")
    _norvale_identity_error(APPLICATION_SUMMARY "ends with a full stop, which a summary has not")
  endif()
  # A version that Debian takes without epoch or revision, and AppStream
  # compares as Debian does.
  if(NOT APPLICATION_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
    _norvale_identity_error(APPLICATION_VERSION "\"${APPLICATION_VERSION}\" is no version: a "
      "digit, then letters, digits, ., + and ~, e.g. 1.2.0")
  endif()
  string(STRIP "${APPLICATION_DESCRIPTION}" description)
  if(description STREQUAL "")
    _norvale_identity_error(APPLICATION_DESCRIPTION "is empty")
  endif()
  if(NOT APPLICATION_MAINTAINER MATCHES "^[^<>\n]+ <[^<> \n]+@[^<> \n]+>$")
    _norvale_identity_error(APPLICATION_MAINTAINER "\"${APPLICATION_MAINTAINER}\" is not of "
      "the form Name <address>")
  endif()
  if(NOT APPLICATION_HOMEPAGE MATCHES "^https?://[^ \n]+$")
    _norvale_identity_error(APPLICATION_HOMEPAGE "\"${APPLICATION_HOMEPAGE}\" is no http(s) URL")
  endif()
  foreach(variable APPLICATION_DEVELOPER APPLICATION_COPYRIGHT)
    _norvale_check_line(${variable} 0)
  endforeach()
  if(NOT APPLICATION_DEVELOPER_ID MATCHES "^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+$")
    _norvale_identity_error(APPLICATION_DEVELOPER_ID "\"${APPLICATION_DEVELOPER_ID}\" is no "
      "reverse-DNS name, e.g. org.example")
  endif()
  if(NOT APPLICATION_LICENSE MATCHES "^[A-Za-z0-9.+-]+$")
    _norvale_identity_error(APPLICATION_LICENSE "\"${APPLICATION_LICENSE}\" is no SPDX "
      "licence identifier, e.g. MIT or LicenseRef-proprietary")
  endif()
  foreach(variable APPLICATION_CATEGORIES APPLICATION_KEYWORDS)
    if(NOT ${variable} MATCHES "^[A-Za-z0-9 _-]+(;[A-Za-z0-9 _-]+)*$")
      _norvale_identity_error(${variable} "\"${${variable}}\" is no list of words separated by ;")
    endif()
  endforeach()

  _norvale_check_release_date()
  foreach(pattern IN LISTS APPLICATION_PROGRAM_EXCLUDE)
    if(pattern MATCHES "^/|(^|/)\\.\\.(/|$)")
      _norvale_identity_error(APPLICATION_PROGRAM_EXCLUDE "\"${pattern}\" is no pattern "
        "relative to the program's folder")
    endif()
  endforeach()

  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(APPLICATION_ICON "${APPLICATION_ICON}" ABSOLUTE BASE_DIR "${folder}")
  _norvale_check_icon(icon_size)
  if(NOT APPLICATION_CHANGELOG STREQUAL "")
    get_filename_component(APPLICATION_CHANGELOG "${APPLICATION_CHANGELOG}" ABSOLUTE
                           BASE_DIR "${folder}")
    _norvale_check_changelog()
  endif()

  foreach(variable IN LISTS _NORVALE_IDENTITY_REQUIRED _NORVALE_IDENTITY_OPTIONAL)
    set(${variable} "${${variable}}" PARENT_SCOPE)
  endforeach()
  set(APPLICATION_ICON_SIZE ${icon_size} PARENT_SCOPE)
  set(NORVALE_IDENTITY_FILE "${file}" PARENT_SCOPE)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  endif()
endfunction()

# ---- The identity's texts in the forms of their files ----

# A string value of a desktop entry.
function(norvale_desktop_escape text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text in XML.
function(norvale_xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text in a roff line of a manual page.
function(norvale_roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A C string literal's contents, for a compile definition: CMake drops a
# definition with '#' and splits one at ';', so both are octal escapes
# (at most three digits: a digit after one stays a digit).
function(norvale_c_escape text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "#" "\\043" text "${text}")
  string(REPLACE ";" "\\073" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The paragraphs of `text` (separated by blank lines), each one line with
# its blanks collapsed, as a list.
function(norvale_paragraphs text out)
  string(REPLACE ";" "\\;" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n[ \t\n]*" ";" text "${text}")
  set(paragraphs "")
  foreach(paragraph IN LISTS text)
    string(REGEX REPLACE "[ \t\n]+" " " paragraph "${paragraph}")
    string(STRIP "${paragraph}" paragraph)
    if(NOT paragraph STREQUAL "")
      string(REPLACE ";" "\\;" paragraph "${paragraph}")
      list(APPEND paragraphs "${paragraph}")
    endif()
  endforeach()
  set(${out} "${paragraphs}" PARENT_SCOPE)
endfunction()

# `paragraph` broken into lines of at most `width` characters where it can.
function(norvale_wrap paragraph width out)
  string(REPLACE ";" "\\;" paragraph "${paragraph}")
  string(REGEX MATCHALL "[^ ]+" words "${paragraph}")
  set(text "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER width)
      string(APPEND text "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${out} "${text}${line}" PARENT_SCOPE)
endfunction()
