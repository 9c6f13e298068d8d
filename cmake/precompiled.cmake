# Precompiled headers. The outside headers most translation units read (the
# standard library, Asio's coroutines, nlohmann-json, fmt and RE2; for the
# tests GoogleTest and GoogleMock too, cmake/pch/) are compiled once per
# build folder, by `ax_pch_core` and `ax_pch_tests`, and every C++ target
# reuses one of the two: `ax_use_precompiled_headers()` at the end of the
# top CMakeLists.txt walks the targets, so areas need nothing of their own.
# They hold no header of the project, so editing one never rebuilds them.
#
# GCC takes a precompiled header only with the options and macros it was
# made with, so the owners carry the usage requirements of the libraries
# whose headers they hold (Asio, Boost.URL and fmt; GoogleTest too for the
# tests), and only targets that link all of these reuse one. Shared
# libraries (position-independent code), targets with AX_NO_PCH set and the
# few that link less (ax_core, the helper program) get none; a target that
# differs otherwise fails its build through -Winvalid-pch.
#
# ccache caches compiles that use them only with its pch_defines and
# time_macros sloppiness, and a .gch is not the same twice, so the compiler
# launcher sets those and pch_external_checksum: ccache then hashes the
# <pch>.gch.sum that cmake/pch/pch-sum writes beside each one.
option(AX_PCH "Use precompiled headers" ON)

set(AX_PCH_LAUNCHER_ENV CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                        CCACHE_PCH_EXTSUM=true)
# GCC 12 keeps no "#pragma GCC diagnostic" in a precompiled header, and the
# warnings libstdc++ silences that way around its character copies are the
# ones given while compiling the file that uses it: with the header
# precompiled they come back, as false reports inside std::string.
set(AX_PCH_LOST_PRAGMAS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)

if(AX_PCH AND CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER env ${AX_PCH_LAUNCHER_ENV} ${CCACHE_PROGRAM})
endif()

function(ax_add_pch_owner name header)
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/owner.cpp)
  target_link_libraries(${name} PRIVATE ax_asio Boost::url nlohmann_json::nlohmann_json fmt::fmt PkgConfig::RE2 ${ARGN})
  target_precompile_headers(${name} PRIVATE ${header})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/pch/pch-sum)
endfunction()

# Call where the compile options of the targets are final (after the fuzz
# build's sanitizer options).
function(ax_make_pch_owners)
  if(NOT AX_PCH)
    return()
  endif()
  ax_add_pch_owner(ax_pch_core ${PROJECT_SOURCE_DIR}/cmake/pch/core.hpp)
  if(AX_BUILD_TESTS AND NOT AX_FUZZ)
    ax_add_pch_owner(ax_pch_tests ${PROJECT_SOURCE_DIR}/cmake/pch/tests.hpp GTest::gtest GTest::gmock)
  endif()
endfunction()

function(ax_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ax_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(ax_use_precompiled_headers)
  if(NOT AX_PCH OR NOT TARGET ax_pch_core)
    return()
  endif()
  ax_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^ax_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(opted_out ${t} AX_NO_PCH)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR opted_out OR pic)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp")
      continue()
    endif()
    ax_link_closure(${t} links)
    if(NOT ("ax_asio" IN_LIST links AND "Boost::url" IN_LIST links AND "fmt::fmt" IN_LIST links))
      continue()
    endif()
    target_compile_options(${t} PRIVATE ${AX_PCH_LOST_PRAGMAS})
    if(TARGET ax_pch_tests AND "GTest::gtest" IN_LIST links)
      target_precompile_headers(${t} REUSE_FROM ax_pch_tests)
    else()
      target_precompile_headers(${t} REUSE_FROM ax_pch_core)
    endif()
  endforeach()
endfunction()

# Every library <target> links, directly or through the libraries it links:
# the usage requirements (definitions above all) it compiles with come from
# these.
function(ax_link_closure target out)
  set(seen)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  while(queue)
    list(POP_FRONT queue lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib IN_LIST seen OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(more ${lib} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
