# Run by cpack on the staged files, after they are stripped and before they
# are packed: removes from each program the .comment section, in which the
# compiler and the C library's start files name their own versions. It says
# nothing about the program, and lintian reports it as unneeded.
set(staged_bindir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
string(APPEND staged_bindir "${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_SUITE_BINDIR}")
file(GLOB programs "${staged_bindir}/*")
if(NOT programs)
  message(FATAL_ERROR "strip-comment: no programs in ${staged_bindir}")
endif()
foreach(program IN LISTS programs)
  execute_process(
    COMMAND ${CPACK_SUITE_OBJCOPY} --remove-section=.comment ${program}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${program} failed")
  endif()
endforeach()
