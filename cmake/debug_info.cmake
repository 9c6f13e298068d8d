# A program machines get (the host, its helper program) is kept without its
# debug sections: the machine preparation copies this very file to other
# machines. The sections go to <program>.debug beside it, which gdb, perf,
# valgrind and addr2line find through the program's .gnu_debuglink.
function(ax_split_debug_info target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
