# SPDX-License-Identifier: MIT
#
# Installs the manual page and the systemd unit netprobe-wait-online.service,
# and describes the Debian package that `cpack -G DEB` makes in the build
# directory (netprobe_<version>_<arch>.deb).
# Included at the very end of the top-level CMakeLists.txt.

# --- Manual page --------------------------------------------------------------
# man/netprobe.1 holds the build-time settings and the version in a few roff
# strings (".ds np-url ..." and so on) that show the defaults. The installed
# copy is written here with this build's values, so that it never tells of a
# page or a limit the binary does not have.
set(_np_man_source "${PROJECT_SOURCE_DIR}/man/netprobe.1")
set(_np_man_built "${PROJECT_BINARY_DIR}/man/netprobe.1")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_np_man_source}" "${PROJECT_SOURCE_DIR}/packaging/changelog")

string(REGEX REPLACE "^https://([^/]+)/$" "\\1" _np_host "${NETPROBE_URL}")
file(READ "${_np_man_source}" _np_man)
foreach(_np_pair IN ITEMS "np-url=${NETPROBE_URL}" "np-host=${_np_host}"
                          "np-connect=${NETPROBE_CONNECT_TIMEOUT}" "np-total=${NETPROBE_TIMEOUT}"
                          "np-version=${PROJECT_VERSION}")
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${_np_pair}")
  set(_np_name "${CMAKE_MATCH_1}")
  set(_np_value "${CMAKE_MATCH_2}")
  if(NOT _np_man MATCHES "\n\\.ds ${_np_name} [^\n]*\n")
    message(FATAL_ERROR "${_np_man_source} has no line '.ds ${_np_name} ...'")
  endif()
  string(REGEX REPLACE "\n\\.ds ${_np_name} [^\n]*\n" "\n.ds ${_np_name} ${_np_value}\n" _np_man "${_np_man}")
endforeach()
# Rewritten only when it changes, so that a reconfigure rebuilds nothing.
set(_np_man_old "")
if(EXISTS "${_np_man_built}")
  file(READ "${_np_man_built}" _np_man_old)
endif()
if(NOT _np_man_old STREQUAL _np_man)
  file(WRITE "${_np_man_built}" "${_np_man}")
endif()

install(FILES "${_np_man_built}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# --- systemd unit -----------------------------------------------------------------
# netprobe-wait-online.service, disabled until an administrator enables it,
# holds network-online.target back until netprobe succeeds. Its shell loop
# makes 10 tries 5 s apart; TimeoutStartSec= covers them all (10 runs of this
# build's total limit and 9 pauses) with a margin: 300 s for the default 20 s.
# It names the binary where this very install puts it (cpack installs with the
# prefix /usr, hence /usr/bin/netprobe in the package), so the path is filled
# in at install time; it goes to lib/systemd/system under the prefix, which
# is where systemd looks for packages' units under /usr and /usr/local.
set(_np_unit_source "${PROJECT_SOURCE_DIR}/packaging/netprobe-wait-online.service.in")
set(_np_unit_built "${PROJECT_BINARY_DIR}/packaging/netprobe-wait-online.service")
math(EXPR _np_unit_timeout "10 * (${NETPROBE_TIMEOUT} + 5) + 50")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_np_unit_bin "${CMAKE_INSTALL_BINDIR}/netprobe")
else()
  set(_np_unit_bin "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/netprobe")
endif()
install(CODE "
  set(NETPROBE_TIMEOUT \"${NETPROBE_TIMEOUT}\")
  set(NETPROBE_WAIT_TIMEOUT \"${_np_unit_timeout}\")
  set(NETPROBE_BIN \"${_np_unit_bin}\")
  # systemd would expand % and \$ in ExecStart=, and the shell would split on
  # blanks and quotes: such a path cannot be written into the unit as it is.
  if(NOT NETPROBE_BIN MATCHES \"^/[A-Za-z0-9._/+-]+\$\")
    message(FATAL_ERROR \"netprobe-wait-online.service cannot run \${NETPROBE_BIN}: \"
            \"install to a prefix of letters, digits and . _ / + - only\")
  endif()
  configure_file(\"${_np_unit_source}\" \"${_np_unit_built}\" @ONLY)
")
install(FILES "${_np_unit_built}" DESTINATION "lib/systemd/system")

# --- Debian package -------------------------------------------------------------
# The debian changelog's latest entry names the version being released.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" _np_changelog_head LIMIT_COUNT 1)
if(NOT _np_changelog_head MATCHES "^netprobe \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog does not start with an entry for version "
          "${PROJECT_VERSION}: add one before making a package")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "netprobe")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "the netprobe authors <netprobe@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "check that this machine reaches the internet over HTTPS")
set(CPACK_PACKAGE_DESCRIPTION
    "netprobe fetches one fixed page, ${NETPROBE_URL}, and exits 0 without
printing anything when the page arrived whole and its body is at least 500
bytes long; otherwise it prints one line that says why and exits 1. The
status code is not looked at, and a gzip body is counted decompressed.

It allows ${NETPROBE_CONNECT_TIMEOUT} seconds to connect and ${NETPROBE_TIMEOUT} seconds in all, never writes to
standard error, writes no files and keeps no state, which suits boot
scripts, cron jobs and health checks of systemd, Docker and Kubernetes.")

# Everything lands under /usr, stripped, root-owned, in directories of 0755.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack names the host's architecture (dpkg --print-architecture); a cross
# build's package is for the compiler's target, in Debian's name for it.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _np_arch_rc)
  if(NOT _np_arch_rc EQUAL 0 OR NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for '${CMAKE_LIBRARY_ARCHITECTURE}' "
            "(set CMAKE_LIBRARY_ARCHITECTURE in the toolchain file)")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps works out the shared libraries' packages and versions; the
# trust store is needed at run time only. libcurl's floor is the one the build
# asks for (find_package(CURL 7.87)), above what its symbols alone tell:
# packaging/deb-stage.cmake hands it to dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_NETPROBE_SHLIBS_LOCAL "libcurl 4 libcurl4 (>= 7.87)")

# What the staging script needs to know, passed on through CPackConfig.cmake.
set(CPACK_NETPROBE_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_NETPROBE_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_NETPROBE_STRIP "${CMAKE_STRIP}")
set(CPACK_NETPROBE_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb-stage.cmake")

include(CPack)
