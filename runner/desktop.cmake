# The desktop integration and the window icon, and the bundle's data files
# they read: the template desktop entry and the icon.

add_library(runner_desktop STATIC desktop_integration.cc checked_dir.cc recent_children.cc app_icon.cc)
target_include_directories(runner_desktop PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(runner_desktop PUBLIC PkgConfig::GTK3 runner_config)
norvale_set_warnings(runner_desktop)

# The build tree is a runnable bundle: bin/runner looks for data/app_icon.png
# beside itself and for the template in ../share/applications.
set(RUNNER_DESKTOP_TEMPLATE "${NORVALE_BUNDLE_DIR}/share/applications/${APPLICATION_ID}.desktop")
set(RUNNER_APP_ICON "${NORVALE_BUNDLE_DIR}/bin/data/app_icon.png")
# The template's title and summary as a desktop entry has them; its name,
# texts, categories and the icon follow the application's identity.
set(_identity_title "${APPLICATION_TITLE}")
set(_identity_summary "${APPLICATION_SUMMARY}")
norvale_desktop_escape("${APPLICATION_TITLE}" APPLICATION_TITLE)
norvale_desktop_escape("${APPLICATION_SUMMARY}" APPLICATION_SUMMARY)
configure_file(data/app.desktop.in "${RUNNER_DESKTOP_TEMPLATE}" @ONLY)
set(APPLICATION_TITLE "${_identity_title}")
set(APPLICATION_SUMMARY "${_identity_summary}")
configure_file("${APPLICATION_ICON}" "${RUNNER_APP_ICON}" COPYONLY)

install(FILES "${RUNNER_DESKTOP_TEMPLATE}" DESTINATION share/applications)
install(FILES "${APPLICATION_ICON}" DESTINATION bin/data RENAME app_icon.png)
