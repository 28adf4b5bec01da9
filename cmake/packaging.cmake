# Installation and the Debian package.
#
# `cmake --install` installs two components: `burrowgate` (the program, its
# man page, the shell completions, the copyright file and the changelog) and
# `devservice` (the development tunnel service and its man page). `cpack -G
# DEB` in the build folder makes burrowgate_<version>_<arch>.deb from the
# `burrowgate` component alone, in <build>/package/.
include(GNUInstallDirs)

set(BGT_PACKAGE_MAINTAINER "burrowgate developers <dev@burrowgate.example>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")

# The man pages and the changelog are installed compressed, as Debian's policy
# wants them: gzip -9, without the file name and time stamp (-n), so that the
# same sources give the same bytes.
find_program(BGT_GZIP gzip REQUIRED)
set(_bgt_doc_out ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${_bgt_doc_out})
set(_bgt_gzipped "")
function(bgt_gzip src name)
  set(_plain ${_bgt_doc_out}/${name})
  add_custom_command(
    OUTPUT ${_plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${_plain}
    COMMAND ${BGT_GZIP} -9nf ${_plain}
    DEPENDS ${src}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(_bgt_gzipped ${_bgt_gzipped} ${_plain}.gz PARENT_SCOPE)
endfunction()
bgt_gzip(${CMAKE_SOURCE_DIR}/docs/man/burrowgate.1 burrowgate.1)
bgt_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog changelog)
if(TARGET burrowgate-devservice)
  bgt_gzip(${CMAKE_SOURCE_DIR}/docs/man/burrowgate-devservice.1 burrowgate-devservice.1)
endif()
add_custom_target(bgt_docs ALL DEPENDS ${_bgt_gzipped})

install(TARGETS burrowgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT burrowgate)
install(FILES ${_bgt_doc_out}/burrowgate.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT burrowgate)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${_bgt_doc_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT burrowgate)
if(TARGET burrowgate-devservice)
  install(TARGETS burrowgate-devservice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT devservice)
  install(FILES ${_bgt_doc_out}/burrowgate-devservice.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT devservice)
endif()

# The Debian package: one package, `burrowgate`, holding the `burrowgate`
# component only (the development service is for developers and tests, and
# installs from the build tree).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME burrowgate)
set(CPACK_PACKAGE_VENDOR "burrowgate developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BGT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "expose a local web server at a public https address")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL burrowgate)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# The package holds what `cmake --install` would install, with the symbols
# stripped from the program.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME burrowgate)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BGT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies are read from the program by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description under the summary, one line of it per string (CPack
# indents the lines but does not wrap them).
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "burrowgate http PORT gets a tunnel from the tunnel service and forwards every"
  "visitor request that reaches the tunnel's public https address to the web"
  "server on the local port, streaming the answers back. Visitor WebSockets are"
  "relayed too, each request is logged on one line, and the connection to the"
  "service reconnects after failures. Started without a command on a terminal,"
  "it shows a menu to create, list, attach to and delete tunnels."
  ""
  "Options add a request inspector with replay, an outbound HTTP proxy, a login"
  "in front of the tunnel and https to the local server.")

include(CPack)
