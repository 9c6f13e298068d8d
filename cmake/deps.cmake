# Every outside library the project links, found through find_package or
# pkg-config. A missing one stops the configure step and names the Debian
# package that brings it (scripts/install-deps installs them all).

find_package(PkgConfig REQUIRED)

function(ax_require_package name debian)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: install the Debian package ${debian} (scripts/install-deps)")
  endif()
endfunction()

function(ax_require_pkgconfig target module debian)
  pkg_check_modules(${target} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${target}_FOUND)
    message(FATAL_ERROR "${module} not found: install the Debian package ${debian} (scripts/install-deps)")
  endif()
endfunction()

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 QUIET COMPONENTS url context)
if(NOT Boost_FOUND)
  message(FATAL_ERROR "Boost 1.81 not found: install the Debian packages libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev (scripts/install-deps)")
endif()
ax_require_package(nlohmann_json nlohmann-json3-dev 3.11)
ax_require_package(fmt libfmt-dev)
ax_require_package(Threads libc6-dev)
ax_require_package(OpenSSL libssl-dev 3)
ax_require_package(CURL libcurl4-openssl-dev)
ax_require_package(ZLIB zlib1g-dev)
ax_require_package(SQLite3 libsqlite3-dev)
ax_require_package(simdjson libsimdjson-dev)
ax_require_pkgconfig(RE2 re2 libre2-dev)
ax_require_pkgconfig(ICU_UC icu-uc libicu-dev)
ax_require_pkgconfig(CMARK_GFM libcmark-gfm libcmark-gfm-dev)
# The GFM extensions (tables, task lists, ...) are a library of their own
# without a pkg-config file.
find_library(CMARK_GFM_EXTENSIONS_LIBRARY cmark-gfm-extensions)
if(NOT CMARK_GFM_EXTENSIONS_LIBRARY)
  message(FATAL_ERROR "cmark-gfm-extensions not found: install the Debian package libcmark-gfm-extensions-dev (scripts/install-deps)")
endif()
add_library(ax_cmark_gfm INTERFACE)
target_link_libraries(ax_cmark_gfm INTERFACE ${CMARK_GFM_EXTENSIONS_LIBRARY} PkgConfig::CMARK_GFM)
if(AX_BUILD_TESTS)
  ax_require_package(GTest libgtest-dev)
endif()
if(AX_BUILD_BENCH)
  ax_require_package(benchmark libbenchmark-dev)
endif()

# Asio with C++20 coroutines; no deprecated interfaces; Beast without its
# own copy of the error-code category checks.
add_library(ax_asio INTERFACE)
target_link_libraries(ax_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(ax_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_DISABLE_BOOST_COROUTINE)
