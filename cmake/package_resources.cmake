# Lays out the packaged resources next to the program (BUILD/resources): a
# copy of src/zorvik/resources, the icon beside the page, and the page's npm
# libraries with their licences in resources/ui/vendor. Run at build time:
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -P package_resources.cmake
# file(COPY) skips files that have not changed.
set(resources "${SOURCE_DIR}/src/zorvik/resources")
set(target "${BINARY_DIR}/resources")
file(COPY "${resources}/" DESTINATION "${target}")
file(COPY "${resources}/assets/zorvik.png" DESTINATION "${target}/ui")

set(modules "${SOURCE_DIR}/vendor/ui/node_modules")
set(vendor "${target}/ui/vendor")
# source file in node_modules → name in the page's vendor folder
set(files
  "markdown-it/dist/browser/markdown-it.esm.min.mjs=markdown-it.js"
  "dompurify/dist/purify.es.mjs=purify.js"
  "@highlightjs/cdn-assets/es/highlight.min.js=highlight.js"
  "@highlightjs/cdn-assets/styles/github-dark.min.css=highlight.css"
  "markdown-it/LICENSE=LICENSE.markdown-it.txt"
  "mdurl/LICENSE=LICENSE.mdurl.txt"
  "uc.micro/LICENSE.txt=LICENSE.uc.micro.txt"
  "entities/LICENSE=LICENSE.entities.txt"
  "linkify-it/LICENSE=LICENSE.linkify-it.txt"
  "punycode.js/LICENSE-MIT.txt=LICENSE.punycode.txt"
  "dompurify/LICENSE=LICENSE.dompurify.txt"
  "@highlightjs/cdn-assets/LICENSE=LICENSE.highlight.js.txt")
if(NOT EXISTS "${modules}/markdown-it/package.json")
  message(WARNING "The page's libraries are missing (run scripts/install-deps.sh); answers will show as plain text")
  return()
endif()
file(MAKE_DIRECTORY "${vendor}")
foreach(pair IN LISTS files)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  if(NOT EXISTS "${modules}/${from}")
    message(FATAL_ERROR "missing ${modules}/${from}: run scripts/install-deps.sh")
  endif()
  file(COPY_FILE "${modules}/${from}" "${vendor}/${to}" ONLY_IF_DIFFERENT)
endforeach()
