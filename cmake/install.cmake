# What `cmake --install` puts where, under the prefix:
#   bin/tirn-devhost, bin/tirn-devhost-login
#   lib/tirn/plugins/tirn-terminal      (TIRN_INSTALL_PLUGINDIR)
#   share/man/man1/tirn-devhost.1.gz, tirn-devhost-login.1.gz, share/man/man8/tirn-terminal.8.gz
#   share/doc/tirn-terminal/            README.md, docs/*.md, copyright, changelog.gz
#   share/tirn-terminal/web/            the web console's page and its xterm.js files
#
# The plugin directory is one fixed path for every architecture: the host
# agent looks for its plugins there, and a plugin is a program the host
# starts, not a library that a multiarch directory (lib/<triplet>) is for.
# tirn-devhost finds the plugin by the path from its own directory to this
# one, so both may move together with the prefix.

# The version of the manual pages and the package is the manifest's.
file(READ ${CMAKE_SOURCE_DIR}/manifest.json TIRN_MANIFEST_TEXT)
string(JSON TIRN_VERSION GET "${TIRN_MANIFEST_TEXT}" version)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/manifest.json)

# Debian names the documentation directory after the package.
set(CMAKE_INSTALL_DOCDIR "share/doc/tirn-terminal" CACHE PATH "Documentation (DATAROOTDIR/doc/tirn-terminal)")
include(GNUInstallDirs)
set(TIRN_INSTALL_PLUGINDIR "lib/tirn/plugins" CACHE PATH "Directory a host looks in for plugins (relative to the prefix)")

if(IS_ABSOLUTE "${TIRN_INSTALL_PLUGINDIR}")
  set(TIRN_FULL_PLUGINDIR "${TIRN_INSTALL_PLUGINDIR}")
else()
  set(TIRN_FULL_PLUGINDIR "${CMAKE_INSTALL_PREFIX}/${TIRN_INSTALL_PLUGINDIR}")
endif()
file(RELATIVE_PATH TIRN_PLUGIN_DIR_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}" "${TIRN_FULL_PLUGINDIR}")

target_compile_definitions(tirn_devhost_cli PRIVATE TIRN_PLUGIN_DIR_FROM_BIN="${TIRN_PLUGIN_DIR_FROM_BIN}"
                           TIRN_VERSION="${TIRN_VERSION}")
install(TARGETS tirn-devhost tirn-devhost-login RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The web console's page and the npm files it loads, each at the path it
# has in the page's folder (where ./dev's npm ci puts node_modules): the
# files that the table of tools/devhost/webconsole/web_assets.cpp names.
# tirn-devhost web finds them by the path from its own directory, as it
# finds the plugin; in a build tree, "web" beside it comes first.
set(TIRN_INSTALL_WEBDIR "${CMAKE_INSTALL_DATADIR}/tirn-terminal/web")
set(TIRN_WEB_FILES
    index.html console.js favicon.svg node_modules/@xterm/xterm/lib/xterm.mjs node_modules/@xterm/xterm/css/xterm.css
    node_modules/@xterm/addon-fit/lib/addon-fit.mjs node_modules/@xterm/addon-unicode11/lib/addon-unicode11.mjs
    node_modules/@xterm/addon-search/lib/addon-search.mjs)
foreach(f IN LISTS TIRN_WEB_FILES)
  get_filename_component(sub ${f} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/devhost/webconsole/page/${f} DESTINATION ${TIRN_INSTALL_WEBDIR}/${sub})
endforeach()
set(TIRN_FULL_WEBDIR "${CMAKE_INSTALL_PREFIX}/${TIRN_INSTALL_WEBDIR}")
file(RELATIVE_PATH TIRN_WEB_DIR_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}" "${TIRN_FULL_WEBDIR}")
target_compile_definitions(tirn_devhost_webconsole PRIVATE TIRN_WEB_DIR_FROM_BIN="${TIRN_WEB_DIR_FROM_BIN}")
install(TARGETS tirn-terminal RUNTIME DESTINATION ${TIRN_INSTALL_PLUGINDIR})

# Debian wants manual pages and the changelog compressed; gzip -n keeps the
# bytes the same from build to build. `file` lies in the build tree.
set(TIRN_GZIPPED)
function(tirn_gzip file destination)
  add_custom_command(OUTPUT ${file}.gz COMMAND gzip -9nkf ${file} DEPENDS ${file})
  install(FILES ${file}.gz DESTINATION ${destination})
  set(TIRN_GZIPPED ${TIRN_GZIPPED} ${file}.gz PARENT_SCOPE)
endfunction()

# The manual pages name the version and the installed paths.
foreach(page IN ITEMS tirn-devhost.1 tirn-devhost-login.1 tirn-terminal.8)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  tirn_gzip(${CMAKE_BINARY_DIR}/man/${page} ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog COPYONLY)
tirn_gzip(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_INSTALL_DOCDIR})
add_custom_target(tirn_docs ALL DEPENDS ${TIRN_GZIPPED})

file(GLOB TIRN_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TIRN_DOCS} ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
