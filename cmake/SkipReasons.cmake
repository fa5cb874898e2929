# SPDX-License-Identifier: MIT
# netprobe_ctest_custom([TEST...]): writes the build's CTestCustom.cmake,
# which ctest reads at the start of every run in this build directory: the
# TESTs are left out of every run (CTEST_CUSTOM_TESTS_IGNORE), and after the
# run, below ctest's own summary, which names the skipped tests alone,
# scripts/lib/skips.py --list says why each was skipped (--before, at its
# start, keeps what that compares the run with), so that no run of
# the suite, a plain ctest's included, skips a test silently. Without
# python3 there is no such list.
set(_np_skips "${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/skips.py")
find_program(NETPROBE_PYTHON3 python3)

function(netprobe_ctest_custom)
  set(text "")
  if(ARGN)
    list(JOIN ARGN " " ignored)
    string(APPEND text "set(CTEST_CUSTOM_TESTS_IGNORE ${ignored})\n")
  endif()
  if(NETPROBE_PYTHON3)
    cmake_path(NORMAL_PATH _np_skips OUTPUT_VARIABLE skips)
    # Each one command line, which ctest splits at spaces outside double
    # quotes. --before keeps what --list compares the run's outcome with.
    set(command "\"${NETPROBE_PYTHON3}\" \"${skips}\"")
    string(APPEND text "set(CTEST_CUSTOM_PRE_TEST [==[${command} --before \"${CMAKE_BINARY_DIR}\"]==])\n")
    string(APPEND text "set(CTEST_CUSTOM_POST_TEST [==[${command} --list \"${CMAKE_BINARY_DIR}\"]==])\n")
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/CTestCustom.cmake" "${text}")
endfunction()
