# Writes the resource list for the built page: every file below DIST under
# page/<relative path>, plus the window icon.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/de/tarvolin/dederu\">\n")
foreach(file ${files})
  string(APPEND xml "    <file alias=\"page/${file}\">${file}</file>\n")
endforeach()
string(APPEND xml "    <file>icon.png</file>\n  </gresource>\n</gresources>\n")
file(WRITE ${OUTPUT} "${xml}")
