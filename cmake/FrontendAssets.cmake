# The front end: `npm run build` writes frontend/'s build into this tree (<tree>/frontend/dist, so two
# trees never share an output) whenever a front-end source changes; the host tool embed_assets then
# packs dist into the asset table the core links. Nothing is downloaded here: scripts/install-deps
# runs `npm ci`.
set(QM_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(QM_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(QM_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
set(QM_ASSETS_GENERATED ${CMAKE_BINARY_DIR}/generated/assets)
find_program(QM_NPM npm REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

file(GLOB_RECURSE QM_FRONTEND_SOURCES CONFIGURE_DEPENDS ${QM_FRONTEND_DIR}/src/* ${QM_FRONTEND_DIR}/public/*)
list(FILTER QM_FRONTEND_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
foreach(file index.html package.json package-lock.json vite.config.ts tsconfig.json)
  list(APPEND QM_FRONTEND_SOURCES ${QM_FRONTEND_DIR}/${file})
endforeach()

add_custom_command(OUTPUT ${QM_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -DQM_NPM=${QM_NPM} -DQM_FRONTEND_DIR=${QM_FRONTEND_DIR}
    -DQM_FRONTEND_DIST=${QM_FRONTEND_DIST} -DQM_FRONTEND_STAMP=${QM_FRONTEND_STAMP}
    -DQM_FONT_STYLE_ORIGIN=${QUILLMERE_FONT_STYLE_ORIGIN} -DQM_FONT_FILE_ORIGIN=${QUILLMERE_FONT_FILE_ORIGIN}
    -P ${CMAKE_SOURCE_DIR}/cmake/BuildFrontend.cmake
  DEPENDS ${QM_FRONTEND_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/BuildFrontend.cmake
  COMMENT "Building the front end"
  VERBATIM)

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/main.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)
add_custom_command(OUTPUT ${QM_ASSETS_GENERATED}/asset_table.cpp ${QM_ASSETS_GENERATED}/assets.bin
  COMMAND embed_assets ${QM_FRONTEND_DIST} ${QM_ASSETS_GENERATED}
  DEPENDS embed_assets ${QM_FRONTEND_STAMP}
  COMMENT "Embedding the front end"
  VERBATIM)
set_source_files_properties(${QM_ASSETS_GENERATED}/asset_table.cpp PROPERTIES
  GENERATED TRUE SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON
  OBJECT_DEPENDS ${QM_ASSETS_GENERATED}/assets.bin)
set(QM_ASSET_TABLE_SOURCE ${QM_ASSETS_GENERATED}/asset_table.cpp)
