# The warnings of the project's own code, and the layer libraries that keep includes pointing down.

# Every library, program, test and fuzz target of the project links mv_warnings (PRIVATE), so that
# the flags reach its own sources only, never a library from the system. MV_WERROR turns them into
# errors; scripts/test.sh builds with it.
add_library(mv_warnings INTERFACE)
target_compile_options(mv_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
  $<$<BOOL:${MV_WERROR}>:-Werror>)

# mv_require_listed(DIR GLOB LISTED...): stops the configuration when a file under DIR that matches
# GLOB (relative to DIR) is not in LISTED. Sources are listed by name, so that a file is built
# because someone said so; this keeps a new file from being left out without a word.
function(mv_require_listed dir glob)
  file(GLOB_RECURSE found RELATIVE ${dir} ${dir}/${glob})
  foreach(file ${found})
    if(NOT file IN_LIST ARGN)
      message(FATAL_ERROR "${dir}/${file} is listed nowhere: add it to the list in ${dir}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# mv_layer(NAME FOLDER SOURCES... [OTHER files...]): the static library of one layer folder, built
# from SOURCES; OTHER names the folder's sources that belong to other targets (a main.cpp).
#
# Headers are included by folder ("platform/clock.h"). The source root itself is on no include
# path: each layer puts only its own folder there, through a link <build>/mvlayers/FOLDER/FOLDER, and
# passes it on to the targets that link it. A header of a layer above (netutils including
# "apps/mvservicehost.h") is then not found, and the build stops. tests/layers_test checks it.
function(mv_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "OTHER")
  mv_require_listed(${CMAKE_CURRENT_SOURCE_DIR} "*.cpp" ${arg_UNPARSED_ARGUMENTS} ${arg_OTHER})
  set(root ${CMAKE_BINARY_DIR}/mvlayers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  add_library(${name} STATIC ${arg_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PRIVATE mv_warnings)
  # A fuzz build gives the code under test coverage, or the fuzzers are blind to it; whatever links
  # the library then takes the coverage runtime too.
  if(MV_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${name} INTERFACE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
