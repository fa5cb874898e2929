# SPDX-License-Identifier: MIT
#
# NETPROBE_STATIC: the same sources, with every library taken from its static
# archive, and the netprobe binary linked as static-pie (see src/CMakeLists.txt):
# one binary that runs on any Linux of its architecture, loading nothing at
# run time. Included by the top-level CMakeLists.txt before anything is found.
#
# libcurl comes from the prefix that scripts/build-static makes (pass it as
# CMAKE_PREFIX_PATH): a static libcurl with OpenSSL, zlib and c-ares, no
# compiled-in trust store and no OpenSSL configuration loaded at global init.
# Debian's own libcurl is a shared library only, and resolves with glibc's
# getaddrinfo, whose name service modules a static glibc would load from
# whatever system it runs on.
#
# The tests link the same archives (libcurl, OpenSSL, c-ares, zlib,
# libseccomp) into executables that are dynamic for glibc alone, so that one
# copy of each library serves the code under test and the test servers.

if(NETPROBE_SANITIZE OR NETPROBE_FUZZ)
  message(FATAL_ERROR "NETPROBE_STATIC cannot be combined with NETPROBE_SANITIZE or NETPROBE_FUZZ: "
          "the sanitizers' runtimes are shared libraries")
endif()

# Every find_library() from here on, FindOpenSSL's, FindZLIB's, FindCURL's and
# pkg_check_modules' among them, takes the .a and never the .so.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
find_package(CURL 7.87 REQUIRED)
# A static libcrypto needs the libraries its pkg-config file lists as
# private; FindOpenSSL adds dl and threads, not the rest: on armel, whose
# ARMv5 has no 64-bit atomic instructions, libatomic.
pkg_check_modules(CRYPTO_PC QUIET libcrypto)
set(_np_crypto_private ${CRYPTO_PC_STATIC_LIBRARIES})
list(REMOVE_ITEM _np_crypto_private crypto dl pthread)
if(_np_crypto_private)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${_np_crypto_private})
endif()

if(NOT CURL_LIBRARY MATCHES "\\.a$")
  message(FATAL_ERROR "NETPROBE_STATIC needs a static libcurl (libcurl.a); found '${CURL_LIBRARY}'. "
          "Build one with scripts/build-static and pass its prefix as CMAKE_PREFIX_PATH, "
          "in a fresh build directory.")
endif()
# FindCURL knows nothing of what a static libcurl needs in turn: these are
# the libraries scripts/build-static configures it with.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             PkgConfig::CARES OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
message(STATUS "NETPROBE_STATIC: libcurl ${CURL_VERSION_STRING} from ${CURL_LIBRARY}")
