# cmake -P: runs the front end's build into QM_FRONTEND_DIST, then touches QM_FRONTEND_STAMP.
if(NOT IS_DIRECTORY ${QM_FRONTEND_DIR}/node_modules)
  message(FATAL_ERROR "frontend/node_modules is missing: run scripts/install-deps (it runs npm ci)")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QM_FRONTEND_OUT_DIR=${QM_FRONTEND_DIST}
    QM_FONT_STYLE_ORIGIN=${QM_FONT_STYLE_ORIGIN} QM_FONT_FILE_ORIGIN=${QM_FONT_FILE_ORIGIN}
    ${QM_NPM} run --silent build
  WORKING_DIRECTORY ${QM_FRONTEND_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the front end's build failed (npm run build in frontend/)")
endif()
file(TOUCH ${QM_FRONTEND_STAMP})
