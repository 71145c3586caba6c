# The Debian packages (cpack -G DEB in the build folder), one per group of components:
#   kestrune-launcher  the launcher in /usr/bin, its menu entry and icons in /usr/share, its
#                      man page, changelog and copyright (components launcher, desktop,
#                      launcher_docs; tests pack another launcher build as loopback_launcher)
#   kestrune-publish   the operator's program, its man page, changelog and copyright
# Their dependencies are read from the binaries (dpkg-shlibdeps, from dpkg-dev). Debian's
# triggers refresh the menu and icon caches, so the packages need no scripts of their own.
include(GNUInstallDirs)

set(LAUNCHER_PACKAGE_CONTACT "Kestrune Launcher developers <launcher@kestrune.com>" CACHE STRING
    "Maintainer of the Debian packages")

# A licence's text as a paragraph of a machine-readable copyright file: every line
# indented by one blank, an empty line written " .".
function(_launcher_copyright_text file out)
  file(READ "${file}" text)
  string(REGEX REPLACE "[ \t\r]+\n" "\n" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The documents Debian's policy wants with a package: the changelog and the man page
# compressed with gzip -9n (no name, no time: the same bytes at every build), and the
# copyright file.
function(launcher_package_docs package component manpage)
  cmake_parse_arguments(ARG "" "" "COPYRIGHT_PARTS" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/package-docs/${package}")
  set(PACKAGE "${package}")
  set(VERSION "${PROJECT_VERSION}")
  set(MAINTAINER "${LAUNCHER_PACKAGE_CONTACT}")
  configure_file("${PROJECT_SOURCE_DIR}/resources/linux/changelog.in" "${dir}/changelog" @ONLY)
  get_filename_component(page "${manpage}" NAME_WLE)
  configure_file("${manpage}" "${dir}/${page}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/resources/linux/copyright.in" "${dir}/copyright" @ONLY)
  foreach(part IN LISTS ARG_COPYRIGHT_PARTS)
    configure_file("${part}" "${dir}/copyright.part" @ONLY)
    file(READ "${dir}/copyright.part" text)
    file(APPEND "${dir}/copyright" "${text}")
  endforeach()
  foreach(file changelog "${page}")
    execute_process(COMMAND gzip -9nkf "${dir}/${file}" RESULT_VARIABLE gzipped)
    if(NOT gzipped EQUAL 0)
      message(FATAL_ERROR "gzip ${dir}/${file} failed")
    endif()
  endforeach()
  install(FILES "${dir}/changelog.gz" "${dir}/copyright" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}"
          COMPONENT ${component})
  install(FILES "${dir}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT ${component})
endfunction()

_launcher_copyright_text("${PROJECT_SOURCE_DIR}/frontend/assets/fonts/Nunito-LICENSE.txt" OFL)
_launcher_copyright_text("${PROJECT_SOURCE_DIR}/frontend/assets/icons/heroicons-LICENSE.txt" EXPAT)
launcher_package_docs(kestrune-launcher launcher_docs "${PROJECT_SOURCE_DIR}/resources/linux/Tallowen.1.in"
                      COPYRIGHT_PARTS "${PROJECT_SOURCE_DIR}/resources/linux/copyright-launcher-assets.in")
launcher_package_docs(kestrune-publish publish_docs "${PROJECT_SOURCE_DIR}/resources/linux/kestrune-publish.1.in")

set(CPACK_PACKAGE_VENDOR "Kestrune")
set(CPACK_PACKAGE_CONTACT "${LAUNCHER_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL launcher desktop launcher_docs publish publish_docs)
foreach(component launcher desktop launcher_docs loopback_launcher)
  string(TOUPPER "${component}" name)
  set(CPACK_COMPONENT_${name}_GROUP launcher)
endforeach()
set(CPACK_COMPONENT_PUBLISH_GROUP publish)
set(CPACK_COMPONENT_PUBLISH_DOCS_GROUP publish)

# The launcher: its work is fetching and updating a game client from the network; Debian's
# section games is for the games themselves, whose programs live in /usr/games.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME kestrune-launcher)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION net)
# The client the server publishes is a Windows program, started through wine.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_RECOMMENDS "wine")
set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION "keeps the Kestrune game client up to date and starts it
The Kestrune Launcher is a small window from which a player installs and
updates the Kestrune client from its distribution server, starts it (through
wine on Linux), and sees whether the game server is online and how many
players are on it.
.
Updates download only what changed since the installed version. A launcher
built with release keys installs only releases signed with one of them.")

set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME kestrune-publish)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PUBLISH_DESCRIPTION "makes and signs releases of the Kestrune client for its launcher
kestrune-publish turns a client folder into a release folder that a static
web server or CDN serves as it is: a reproducible ZIP archive that the
launcher's updates can fetch in parts, the manifest that names it, and the
launchers with their checksums.
.
It checks the client against the launcher's own rules for Windows first, can
sign the release in minisign's format, and tells what a player on the
previous release would fetch.")
include(CPack)
