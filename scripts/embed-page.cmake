# Writes a GResource bundle of every file of the built page (DIST) as C source (OUT).
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "The page is not built: ${DIST}/index.html is missing (run: npm --prefix ui run build)")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
get_filename_component(outdir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${outdir}")
file(WRITE "${outdir}/page.gresource.xml.new" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --sourcedir=${DIST} --generate-source --manual-register --c-name anvil_page --target=${OUT}.new ${outdir}/page.gresource.xml.new
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed")
endif()
# Only touch the output when the page changed, so an unchanged page rebuilds nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
