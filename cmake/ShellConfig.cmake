# The shell configuration: shell/quillmere.json, with the build values below filled in, becomes the
# plain copy (the file's text as written) and the compiled record (generated constants). Nothing is
# read at run time. Hosts left empty get names under .invalid (see GenerateShellConfig.cmake).
set(QUILLMERE_SERVICE_ORIGIN "" CACHE STRING "Production API origin named by the page's policy")
set(QUILLMERE_STAGING_SERVICE_ORIGIN "" CACHE STRING "Staging API origin named by the configuration file")
set(QUILLMERE_UPDATE_HOST "" CACHE STRING "Origin of the update feed")
set(QUILLMERE_UPDATER_PUBKEY "" CACHE STRING "Updater public key (base64 minisign key); empty keeps the updater off")
set(QUILLMERE_ANALYTICS_INGEST_ORIGIN "" CACHE STRING "Analytics ingestion origin")
set(QUILLMERE_ANALYTICS_ASSET_ORIGIN "" CACHE STRING "Analytics script origin")
set(QUILLMERE_FONT_STYLE_ORIGIN "" CACHE STRING "Web-font stylesheet origin")
set(QUILLMERE_FONT_FILE_ORIGIN "" CACHE STRING "Web-font file origin")
set(QUILLMERE_ASSET_ORIGIN "" CACHE STRING "Local web origin of the asset protocol")
set(QUILLMERE_DEV_SERVER_URL "" CACHE STRING "Front-end development server")


set(QM_SHELL_CONFIG_FILE ${CMAKE_SOURCE_DIR}/shell/quillmere.json)
set(QM_SHELL_GENERATED ${CMAKE_BINARY_DIR}/generated/shell)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_SHELL_CONFIG_FILE})
include(cmake/GenerateShellConfig.cmake)

# The window's default icon: icons/32x32.png as 32x32 RGBA, decoded at build time.
find_package(PNG REQUIRED)
add_executable(qm_png_rgba ${CMAKE_SOURCE_DIR}/cmake/host/png_rgba.cpp)
target_link_libraries(qm_png_rgba PRIVATE PNG::PNG)
add_custom_command(OUTPUT ${QM_SHELL_GENERATED}/default_icon.inc
  COMMAND qm_png_rgba ${CMAKE_SOURCE_DIR}/shell/icons/32x32.png 32 ${QM_SHELL_GENERATED}/default_icon.inc
  DEPENDS qm_png_rgba ${CMAKE_SOURCE_DIR}/shell/icons/32x32.png
  COMMENT "Decoding the default window icon")
add_custom_target(qm_default_icon DEPENDS ${QM_SHELL_GENERATED}/default_icon.inc)
