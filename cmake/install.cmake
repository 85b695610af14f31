# What `cmake --install` lays out and what the Debian package holds: the plug-in, one manual page
# per command, the completion scripts where each shell's Debian package looks for them, and the
# documentation. Nothing of the simulators, tests or benchmarks is installed.
#
#   cmake --install build --prefix /usr          (DESTDIR honoured)
#   cpack --config build/CPackConfig.cmake -G DEB (scripts/package.sh)
include(GNUInstallDirs)

# The manual generator: the command tree as the plug-in builds it, written as man pages and as
# the Markdown pages of docs/commands.
add_executable(cluster-docgen ${CMAKE_SOURCE_DIR}/tools/docgen/main.cpp)
target_link_libraries(cluster-docgen PRIVATE brevik_app)

# Pages carry the date of the commit they were built from, so a rebuild does not change them.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP BREVIK_DOCS_DATE "%Y-%m-%d" UTC)
else()
  execute_process(COMMAND git log -1 --format=%cs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE BREVIK_DOCS_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(BREVIK_INSTALL_FILES_DIR ${CMAKE_BINARY_DIR}/install-files)
add_custom_command(
  OUTPUT ${BREVIK_INSTALL_FILES_DIR}/stamp
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/gen-install-files.sh $<TARGET_FILE:cluster>
          $<TARGET_FILE:cluster-docgen> ${BREVIK_INSTALL_FILES_DIR} "${BREVIK_DOCS_DATE}"
  COMMAND ${CMAKE_COMMAND} -E touch ${BREVIK_INSTALL_FILES_DIR}/stamp
  DEPENDS cluster cluster-docgen ${CMAKE_SOURCE_DIR}/cmake/gen-install-files.sh
  COMMENT "Generating manual pages, Markdown pages and completion scripts"
  VERBATIM)
add_custom_target(install-files ALL DEPENDS ${BREVIK_INSTALL_FILES_DIR}/stamp)

# The Debian changelog of this version (a package's changelog is required and must parse).
set(BREVIK_PACKAGE_MAINTAINER "Cluster plug-in maintainers <cluster-plugin@example.org>"
    CACHE STRING "Maintainer of the Debian package")
string(REGEX REPLACE "^v" "" BREVIK_PACKAGE_VERSION "${BREVIK_VERSION}")
if(BREVIK_DOCS_DATE)
  set(_changelog_date "${BREVIK_DOCS_DATE}")
else()
  string(TIMESTAMP _changelog_date "%Y-%m-%d" UTC)
endif()
execute_process(COMMAND date -u -R -d "${_changelog_date}" OUTPUT_VARIABLE _changelog_rfc2822
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog
     "cluster (${BREVIK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${BREVIK_PACKAGE_VERSION}.\n\n"
     " -- ${BREVIK_PACKAGE_MAINTAINER}  ${_changelog_rfc2822}\n")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(package-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

install(TARGETS cluster RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${BREVIK_INSTALL_FILES_DIR}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${BREVIK_INSTALL_FILES_DIR}/completion/cluster
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${BREVIK_INSTALL_FILES_DIR}/completion/_cluster
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${BREVIK_INSTALL_FILES_DIR}/completion/cluster.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/environment.md
              ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
              ${BREVIK_INSTALL_FILES_DIR}/completion/cluster.ps1
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${BREVIK_INSTALL_FILES_DIR}/commands DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cluster)
set(CPACK_PACKAGE_VERSION ${BREVIK_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${BREVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BREVIK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kubernetes workload clusters on a Supervisor, a plug-in of nimbra\n"
    " The cluster plug-in of the nimbra command-line tool runs the whole life of\n"
    " Kubernetes workload clusters on a Supervisor management cluster: create,\n"
    " list, inspect, scale and upgrade them, manage their node pools, machine\n"
    " health checks, kubeconfigs and cluster classes, and collect support bundles\n"
    " of every node's logs.")
# The libraries the plug-in links come from dpkg-shlibdeps; libcurl and libssh are opened at run
# time (HTTPS to the Supervisor, SSH to the nodes), so they are named here, at the versions
# Debian 12 ships.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88.1), libssh-4 (>= 0.10.4)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "kubectl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
