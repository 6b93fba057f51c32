# The browser client and the style sheet: joined at build time from the
# committed sources in client/ (scripts in client/js, rules in client/css,
# each in file-name order) into assets/generated/app.js and style.css, which
# the asset archive carries. The outputs are not committed.
file(GLOB KQ_CLIENT_JS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/client/js/*.js)
file(GLOB KQ_CLIENT_CSS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/client/css/*.css)
list(SORT KQ_CLIENT_JS)
list(SORT KQ_CLIENT_CSS)
set(KQ_CLIENT_OUT ${CMAKE_SOURCE_DIR}/assets/generated/app.js ${CMAKE_SOURCE_DIR}/assets/generated/style.css)
string(REPLACE ";" "|" kq_js_arg "${KQ_CLIENT_JS}")
string(REPLACE ";" "|" kq_css_arg "${KQ_CLIENT_CSS}")
add_custom_command(
  OUTPUT ${KQ_CLIENT_OUT}
  COMMAND ${CMAKE_COMMAND} "-DJS=${kq_js_arg}" "-DCSS=${kq_css_arg}"
          -DOUT_JS=${CMAKE_SOURCE_DIR}/assets/generated/app.js
          -DOUT_CSS=${CMAKE_SOURCE_DIR}/assets/generated/style.css
          -P ${CMAKE_SOURCE_DIR}/cmake/BundleClient.cmake
  DEPENDS ${KQ_CLIENT_JS} ${KQ_CLIENT_CSS} ${CMAKE_SOURCE_DIR}/cmake/BundleClient.cmake
  COMMENT "Joining the browser client into assets/generated"
  VERBATIM)
add_custom_target(kq-client ALL DEPENDS ${KQ_CLIENT_OUT})
