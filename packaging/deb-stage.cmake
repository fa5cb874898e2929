# SPDX-License-Identifier: MIT
#
# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the project is installed into
# the staging directory and before the package is made from it. Turns the
# plain `cmake --install` tree into what Debian asks of a package: the manual
# page and changelog compressed with gzip -9n, the machine-readable copyright
# file, 0755 for directories and programs and 0644 for everything else.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(prefix "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${prefix}/bin")
  message(FATAL_ERROR "deb-stage: no ${prefix}/bin: is CPACK_TEMPORARY_DIRECTORY the staging directory?")
endif()

find_program(GZIP_EXECUTABLE gzip REQUIRED)

# Compresses `from` into `to` with gzip -9n (no name, no time stamp), so the
# package comes out the same from the same sources.
function(gzip_into from to)
  get_filename_component(dir "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${GZIP_EXECUTABLE}" -9n -c "${from}"
                  OUTPUT_FILE "${to}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "deb-stage: gzip -9n ${from} failed: ${rc}")
  endif()
endfunction()

file(GLOB pages "${prefix}/${CPACK_NETPROBE_MANDIR}/man*/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
if(NOT pages)
  message(FATAL_ERROR "deb-stage: no manual page under ${prefix}/${CPACK_NETPROBE_MANDIR}")
endif()
foreach(page IN LISTS pages)
  gzip_into("${page}" "${page}.gz")
  file(REMOVE "${page}")
endforeach()

set(doc "${prefix}/${CPACK_NETPROBE_DOCDIR}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_NETPROBE_SOURCE_DIR}/packaging/copyright" "${doc}/copyright")
# A native package (a version without a Debian revision) keeps its Debian
# changelog as changelog.gz.
gzip_into("${CPACK_NETPROBE_SOURCE_DIR}/packaging/changelog" "${doc}/changelog.gz")

# CPack has stripped the programs already; like Debian's own dh_strip, drop
# the compiler's .comment and .note sections as well.
if(CPACK_NETPROBE_STRIP)
  file(GLOB programs "${prefix}/bin/*")
  foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_NETPROBE_STRIP}" --remove-section=.comment
                            --remove-section=.note "${program}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "deb-stage: ${CPACK_NETPROBE_STRIP} ${program} failed: ${rc}")
    endif()
  endforeach()
endif()

# Modes do not depend on the umask or on how the sources were checked out.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${stage}/*")
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}")
    continue()
  endif()
  get_filename_component(parent "${entry}" DIRECTORY)
  if(IS_DIRECTORY "${entry}" OR parent STREQUAL "${prefix}/bin")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

# dpkg-shlibdeps, which CPack runs in the staging directory next, reads
# debian/shlibs.local there before the libraries' own symbols files: this is
# how a library's floor is raised above what the symbols alone tell. CPack
# removes that debian/ directory again once dpkg-shlibdeps has run.
if(CPACK_NETPROBE_SHLIBS_LOCAL)
  file(WRITE "${stage}/debian/shlibs.local" "${CPACK_NETPROBE_SHLIBS_LOCAL}\n")
endif()
