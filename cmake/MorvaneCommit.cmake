# Writes the header that tells the program the commit it was built from (cmake -P, at every
# build; the header changes only when the commit does, so nothing else rebuilds).
#   -DSOURCE_DIR=<the source tree> -DOUTPUT=<header to write>
# A tree with uncommitted changes to tracked files gets "-modified"; a source tree that is not a
# git checkout (or a machine without git) says so in place of a commit.
find_program(MORVANE_GIT git)
set(commit "")
if(MORVANE_GIT)
  execute_process(COMMAND ${MORVANE_GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  else()
    execute_process(COMMAND ${MORVANE_GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND NOT changes STREQUAL "")
      string(APPEND commit "-modified")
    endif()
  endif()
endif()
if(commit STREQUAL "")
  set(commit "not recorded (built outside a git checkout)")
endif()
file(WRITE ${OUTPUT}.new "// Written by cmake/MorvaneCommit.cmake.\n#pragma once\n#define MORVANE_BUILD_COMMIT \"${commit}\"\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
