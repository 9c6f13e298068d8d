# ax_runs_programs(<target> <program>...): <target> runs the programs (or
# preloads the libraries) the build makes, so building it builds them. Only
# its link waits for them, not its compiles: a test binary's files compile
# while the host still builds and links.
function(ax_runs_programs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
