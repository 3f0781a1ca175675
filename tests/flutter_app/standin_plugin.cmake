# A stand-in platform plugin's linux/ folder, as a Flutter plugin has it: the
# library ${PLUGIN_NAME}_plugin with the plugin's public header, built from
# the stand-in's sources with the application's standard settings.
#   set(PLUGIN_NAME <plugin>) set(STANDIN_PLUGINS_DIR <standins/plugins>)
#   set(STANDIN_TRACE_DIR <standins/flutter_linux/trace>) include(<this file>)
cmake_minimum_required(VERSION 3.10)
set(PLUGIN_TARGET "${PLUGIN_NAME}_plugin")
add_library(${PLUGIN_TARGET} SHARED
  "${STANDIN_PLUGINS_DIR}/${PLUGIN_NAME}/${PLUGIN_TARGET}.cc"
  "${STANDIN_PLUGINS_DIR}/plugin_registration.cc"
  "${STANDIN_TRACE_DIR}/standin_trace.cc")
apply_standard_settings(${PLUGIN_TARGET})
target_compile_features(${PLUGIN_TARGET} PRIVATE cxx_std_20)
set_target_properties(${PLUGIN_TARGET} PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_compile_definitions(${PLUGIN_TARGET} PRIVATE FLUTTER_PLUGIN_IMPL)
target_include_directories(${PLUGIN_TARGET}
  INTERFACE "${STANDIN_PLUGINS_DIR}/${PLUGIN_NAME}/include"
  PRIVATE "${STANDIN_PLUGINS_DIR}/${PLUGIN_NAME}/include" "${STANDIN_PLUGINS_DIR}"
          "${STANDIN_TRACE_DIR}")
target_link_libraries(${PLUGIN_TARGET} PRIVATE flutter PkgConfig::GTK)
