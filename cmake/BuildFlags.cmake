# SPDX-License-Identifier: MIT
#
# The hardening flags: what the environment says, or else what Debian builds
# its own packages with. Included by the top-level CMakeLists.txt after the
# options, before any target.
#
# CFLAGS, CXXFLAGS and LDFLAGS from the environment are CMake's own starting
# flags already; CPPFLAGS, which CMake does not read, is added here to both
# compilers (what is in them already is not repeated: debhelper puts
# CPPFLAGS into CFLAGS and CXXFLAGS itself). None of them is overridden.
#
# When the environment sets none of the four and dpkg-buildflags exists, the
# build takes dpkg-buildflags' set with hardening=+all, for the architecture
# built for, save its -O and -g: the build type decides optimisation and
# debug information. Elsewhere it takes a small set of its own. The
# sanitizer and fuzzing builds take neither: their instrumentation brings
# its own checks, and _FORTIFY_SOURCE's wrappers hide calls from them.

set(_np_env_flags "")
foreach(_np_var CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
  if(NOT "$ENV{${_np_var}}" STREQUAL "")
    list(APPEND _np_env_flags ${_np_var})
  endif()
endforeach()

# Adds each flag in `flags` that is not already in `have` to `out`.
function(_np_missing_flags out have flags)
  separate_arguments(have UNIX_COMMAND "${have}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(missing "")
  foreach(flag IN LISTS flags)
    if(NOT flag IN_LIST have)
      list(APPEND missing "${flag}")
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

if(_np_env_flags)
  if(NOT "$ENV{CPPFLAGS}" STREQUAL "")
    _np_missing_flags(_np_c "${CMAKE_C_FLAGS}" "$ENV{CPPFLAGS}")
    _np_missing_flags(_np_cxx "${CMAKE_CXX_FLAGS}" "$ENV{CPPFLAGS}")
    target_compile_options(netprobe_options INTERFACE
      "$<$<COMPILE_LANGUAGE:C>:${_np_c}>" "$<$<COMPILE_LANGUAGE:CXX>:${_np_cxx}>")
  endif()
  message(STATUS "Build flags: from the environment (${_np_env_flags})")
  return()
endif()
if(NETPROBE_SANITIZE OR NETPROBE_FUZZ)
  return()
endif()

find_program(NETPROBE_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(NETPROBE_DPKG_BUILDFLAGS)
if(NETPROBE_DPKG_BUILDFLAGS)
  # A cross build's flags are those of its target (branch protection on arm64).
  set(_np_arch_env --unset=DEB_HOST_ARCH)
  set(_np_for "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE _np_host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_np_host_arch)
      set(_np_arch_env "DEB_HOST_ARCH=${_np_host_arch}")
      set(_np_for " for ${_np_host_arch}")
    endif()
  endif()
  foreach(_np_var CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    # Run in the source directory, so that its -ffile-prefix-map maps the
    # sources' path to ".", as in a package build.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${_np_arch_env}
                            "${NETPROBE_DPKG_BUILDFLAGS}" --get ${_np_var}
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE _np_flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _np_rc ERROR_QUIET)
    if(NOT _np_rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${_np_var} failed (${_np_rc})")
    endif()
    separate_arguments(_np_flags UNIX_COMMAND "${_np_flags}")
    list(FILTER _np_flags EXCLUDE REGEX "^-(O.*|g)$")
    set(_np_dpkg_${_np_var} "${_np_flags}")
  endforeach()
  # Debian 13's set has stack-clash and control-flow protection; Debian 12's
  # lacks them, and gets them here as debian/rules gives them to the package.
  set(_np_extra "")
  if(NOT "-fstack-clash-protection" IN_LIST _np_dpkg_CFLAGS)
    list(APPEND _np_extra -fstack-clash-protection)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" AND NOT _np_dpkg_CFLAGS MATCHES "-fcf-protection")
    list(APPEND _np_extra -fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$" AND NOT _np_dpkg_CFLAGS MATCHES "-mbranch-protection")
    list(APPEND _np_extra -mbranch-protection=standard)
  endif()
  list(APPEND _np_dpkg_CFLAGS ${_np_extra})
  list(APPEND _np_dpkg_CXXFLAGS ${_np_extra})
  target_compile_options(netprobe_options INTERFACE
    "$<$<COMPILE_LANGUAGE:C>:${_np_dpkg_CFLAGS}>" "$<$<COMPILE_LANGUAGE:CXX>:${_np_dpkg_CXXFLAGS}>"
    # _FORTIFY_SOURCE needs an optimising build.
    "$<$<NOT:$<CONFIG:Debug>>:${_np_dpkg_CPPFLAGS}>")
  target_link_options(netprobe_options INTERFACE ${_np_dpkg_LDFLAGS})
  message(STATUS "Build flags: dpkg-buildflags' with hardening=+all${_np_for}")
else()
  target_compile_options(netprobe_options INTERFACE -fstack-protector-strong -Wformat -Werror=format-security)
  target_compile_definitions(netprobe_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  target_link_options(netprobe_options INTERFACE -Wl,-z,relro -Wl,-z,now)
  message(STATUS "Build flags: the project's own hardening set (no dpkg-buildflags)")
endif()
