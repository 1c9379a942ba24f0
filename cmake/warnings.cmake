# Warnings and sanitizers applied to every target of the project.
function(rk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(RK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 reports std::string concatenation at -O2/-O3 as overlapping copies (a known
    # false positive of its -Wrestrict); keep it visible without failing the build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

if(RK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Collect the sources of a folder (every *.cpp, minus the given names).
function(rk_glob_sources out)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_ex IN LISTS ARGN)
    list(FILTER _srcs EXCLUDE REGEX "/${_ex}$")
  endforeach()
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

if(RK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RK_FUZZ needs clang (libFuzzer)")
  endif()
  # An undefined-behaviour report stops the fuzzer like a crash, so that it is kept as one.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The libraries a fuzz target links, from its first line "// links: lib1 lib2" (rk_common
# without one): the libFuzzer build and the test build's replay programs read it alike.
function(rk_fuzz_links src out)
  file(STRINGS ${src} _first LIMIT_COUNT 1)
  set(_libs rk_common)
  if(_first MATCHES "^// links: (.*)$")
    string(REPLACE " " ";" _libs "${CMAKE_MATCH_1}")
  endif()
  set(${out} ${_libs} PARENT_SCOPE)
endfunction()
