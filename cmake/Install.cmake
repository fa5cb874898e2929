# SPDX-License-Identifier: MIT
#
# Installs the manual page, the systemd units netprobe-wait-online.service
# and netprobe-metrics.timer and .service, the script of the latter beside
# the binary, and the monitoring plugin check_netprobe. The Debian package is built from debian/ with
# dpkg-buildpackage (scripts/build-deb).
# Included at the very end of the top-level CMakeLists.txt.

# --- Manual page --------------------------------------------------------------
# man/netprobe.1 holds the build-time settings and the version in a few roff
# strings (".ds np-url ..." and so on) that show the defaults. The installed
# copy is written here with this build's values, so that it never tells of a
# page or a limit the binary does not have.
set(_np_man_source "${PROJECT_SOURCE_DIR}/man/netprobe.1")
set(_np_man_built "${PROJECT_BINARY_DIR}/man/netprobe.1")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_np_man_source}" "${PROJECT_SOURCE_DIR}/debian/changelog")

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

# --- systemd units -----------------------------------------------------------------
# netprobe-wait-online.service, disabled until an administrator enables it,
# holds network-online.target back until netprobe succeeds. Its shell loop
# makes 10 tries 5 s apart; TimeoutStartSec= covers them all (10 runs of this
# build's total limit and 9 pauses) with a margin: 300 s for the default 20 s.
# netprobe-metrics.timer, disabled too, starts netprobe-metrics.service once
# a minute: one run, through the script netprobe-metrics in
# LIBEXECDIR/netprobe, whose outcome it writes for node_exporter with the
# stage of a failure that netprobe-stage, installed beside it, tells; its
# TimeoutStartSec= is the total limit and 10 s.
# Both have the sandbox of packaging/netprobe-sandbox.conf, which takes the
# place of their line @NETPROBE_SANDBOX@, each with its user, its writable
# directory and its umask around it.
# They name the programs where this very install puts them (the package
# installs with the prefix /usr, hence /usr/bin/netprobe there), so the
# paths are filled in at install time. The units go to
# NETPROBE_SYSTEMD_UNITDIR: lib/systemd/system under the prefix, where
# systemd looks under /usr and /usr/local, unless told otherwise
# (debian/rules names the directory of the release's systemd).
set(NETPROBE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed: relative to the prefix, or absolute")
math(EXPR _np_unit_timeout "10 * (${NETPROBE_TIMEOUT} + 5) + 50")
math(EXPR _np_metrics_timeout "${NETPROBE_TIMEOUT} + 10")
set(_np_units_built "${PROJECT_BINARY_DIR}/packaging")
foreach(_np_dir IN ITEMS BINDIR LIBEXECDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_np_dir}}")
    set(_np_${_np_dir} "${CMAKE_INSTALL_${_np_dir}}")
  else()
    set(_np_${_np_dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${_np_dir}}")
  endif()
endforeach()
install(CODE "
  set(NETPROBE_TIMEOUT \"${NETPROBE_TIMEOUT}\")
  set(NETPROBE_WAIT_TIMEOUT \"${_np_unit_timeout}\")
  set(NETPROBE_METRICS_TIMEOUT \"${_np_metrics_timeout}\")
  set(NETPROBE_BIN \"${_np_BINDIR}/netprobe\")
  set(NETPROBE_METRICS \"${_np_LIBEXECDIR}/netprobe/netprobe-metrics\")
  set(NETPROBE_STAGE \"${_np_LIBEXECDIR}/netprobe/netprobe-stage\")
  set(NETPROBE_VERSION \"${PROJECT_VERSION}\")
  # systemd would expand % and \$ in ExecStart=, and the shells would split
  # on blanks and quotes: such a path cannot be written into the units and
  # the scripts as it is.
  foreach(_np_path IN ITEMS \"\${NETPROBE_BIN}\" \"\${NETPROBE_METRICS}\" \"\${NETPROBE_STAGE}\")
    if(NOT _np_path MATCHES \"^/[A-Za-z0-9._/+-]+\$\")
      message(FATAL_ERROR \"the systemd units cannot run \${_np_path}: \"
              \"install to a prefix of letters, digits and . _ / + - only\")
    endif()
  endforeach()
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/netprobe-sandbox.conf\" NETPROBE_SANDBOX)
  string(REGEX REPLACE \"\n\$\" \"\" NETPROBE_SANDBOX \"\${NETPROBE_SANDBOX}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/netprobe-wait-online.service.in\"
                 \"${_np_units_built}/netprobe-wait-online.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/netprobe-metrics.service.in\"
                 \"${_np_units_built}/netprobe-metrics.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/netprobe-metrics.in\"
                 \"${_np_units_built}/netprobe-metrics\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/check_netprobe.in\"
                 \"${_np_units_built}/check_netprobe\" @ONLY)
")
install(FILES "${_np_units_built}/netprobe-wait-online.service" "${_np_units_built}/netprobe-metrics.service"
              "${PROJECT_SOURCE_DIR}/packaging/netprobe-metrics.timer"
        DESTINATION "${NETPROBE_SYSTEMD_UNITDIR}")
install(PROGRAMS "${_np_units_built}/netprobe-metrics" DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/netprobe")
# netprobe-stage: the stage of a failed run that netprobe's line tells of,
# for the monitors' scripts beside it.
install(PROGRAMS "${PROJECT_SOURCE_DIR}/packaging/netprobe-stage" DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/netprobe")

# --- The monitoring plugin ----------------------------------------------------
# check_netprobe, for Nagios, Icinga 2 and the other monitors of the
# monitoring plugins, goes where they are: NETPROBE_NAGIOS_PLUGINDIR,
# lib/nagios/plugins under the prefix (Debian's monitoring-plugins use
# /usr/lib/nagios/plugins, the PluginDir of Icinga 2 and the $USER1$ of
# Nagios there), unless told otherwise. It names netprobe, netprobe-stage
# and the whole run's limit of this install, filled in above.
set(NETPROBE_NAGIOS_PLUGINDIR "lib/nagios/plugins" CACHE STRING
    "Where the monitoring plugin check_netprobe is installed: relative to the prefix, or absolute")
install(PROGRAMS "${_np_units_built}/check_netprobe" DESTINATION "${NETPROBE_NAGIOS_PLUGINDIR}")

# --- Debian package -------------------------------------------------------------
# The debian changelog's latest entry names the version being released.
file(STRINGS "${PROJECT_SOURCE_DIR}/debian/changelog" _np_changelog_head LIMIT_COUNT 1)
if(NOT _np_changelog_head MATCHES "^netprobe \\(${PROJECT_VERSION}\\) ")
  message(WARNING "debian/changelog does not start with an entry for version "
          "${PROJECT_VERSION}: add one before making a package")
endif()
