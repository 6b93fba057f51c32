# Joins the browser client's sources into the two files the console serves.
#
#   cmake -DJS=a.js|b.js -DCSS=a.css|b.css -DOUT_JS=app.js -DOUT_CSS=style.css
#         -P BundleClient.cmake
#
# The scripts are joined in the order given inside one strict-mode function,
# so they share their top-level names and leak none onto the page. Each file
# is written to a temporary name first and renamed, so a page never sees half
# a bundle.
string(REPLACE "|" ";" JS "${JS}")
string(REPLACE "|" ";" CSS "${CSS}")

function(kq_join out header footer)
  set(text "${header}")
  foreach(f IN LISTS ARGN)
    file(READ "${f}" body)
    get_filename_component(name "${f}" NAME)
    string(APPEND text "\n/* ---- ${name} ---- */\n${body}")
  endforeach()
  string(APPEND text "${footer}")
  get_filename_component(dir "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${out}.tmp" "${text}")
  file(RENAME "${out}.tmp" "${out}")
endfunction()

kq_join("${OUT_JS}"
        "/* The console's browser client, joined from client/js at build time. */\n(function () {\n\"use strict\";\n"
        "\n})();\n" ${JS})
kq_join("${OUT_CSS}" "/* The console's style sheet, joined from client/css at build time. */\n" "" ${CSS})
