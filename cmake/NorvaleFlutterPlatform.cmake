# FLUTTER_TARGET_PLATFORM, which the Flutter tool passes to every build it
# configures (linux-x64, linux-arm64). libnorvale and the bundle's CPython
# are this machine's: a build for another architecture stops here rather
# than bundle libraries that cannot load there.
include_guard(GLOBAL)

if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(_norvale_platform linux-x64)
elseif(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_norvale_platform linux-arm64)
else()
  set(_norvale_platform "linux-${CMAKE_HOST_SYSTEM_PROCESSOR}")
endif()
if(FLUTTER_TARGET_PLATFORM AND NOT FLUTTER_TARGET_PLATFORM STREQUAL _norvale_platform)
  message(FATAL_ERROR "norvale builds for this machine (${_norvale_platform}) only, "
                      "not for FLUTTER_TARGET_PLATFORM=${FLUTTER_TARGET_PLATFORM}")
endif()
