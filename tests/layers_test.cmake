# Checks that each layer library passes on the include paths of its own layer and those below,
# and none of a layer above: a header of a layer above is not found, so an upward include cannot
# be built. Also checks that no source of a layer reaches out of its folder by a relative include
# ("../apps/mvrecords.h" would pass the include paths by). Run by CTest (tests/CMakeLists.txt)
# with the include paths of each layer target.
#   -DCOMPILER=... -DWORK_DIR=... -DSOURCE_DIR=...
#   -DLAYER_<n>=<folder>|<the layer target's include dirs joined by |>
cmake_minimum_required(VERSION 3.25)
set(headers
  platform   platform/clock.h
  store      store/mvrecords.h
  netutils   netutils/mvdirqueue.h
  apps       apps/mvfatalerror.h
  interface  interface/mvuicolor.h
  tools      tools/common/mvtoolcli.h)
set(folders platform store netutils apps interface tools)
# What each layer may include: itself and the layers below it. The window and the tools stand
# side by side on apps and see nothing of each other.
set(allowed_platform platform)
set(allowed_store platform store)
set(allowed_netutils platform store netutils)
set(allowed_apps platform store netutils apps)
set(allowed_interface platform store netutils apps interface)
set(allowed_tools platform store netutils apps tools)
file(MAKE_DIRECTORY ${WORK_DIR})

function(try_include layer_dirs header expect_found label)
  set(src ${WORK_DIR}/probe.cpp)
  file(WRITE ${src} "#include \"${header}\"\n")
  set(flags)
  foreach(dir ${layer_dirs})
    list(APPEND flags -I${dir})
  endforeach()
  execute_process(COMMAND ${COMPILER} -std=c++20 -E ${flags} ${src} -o ${WORK_DIR}/probe.i
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(expect_found AND NOT rc EQUAL 0)
    message(SEND_ERROR "${label}: its own or a lower layer's ${header} is not found:\n${err}")
  elseif(NOT expect_found AND rc EQUAL 0)
    message(SEND_ERROR "${label}: ${header} is found: an include of a layer it must not see would build")
  elseif(NOT expect_found AND NOT err MATCHES "${header}")
    message(SEND_ERROR "${label}: ${header} failed for another reason:\n${err}")
  elseif(expect_found)
    message(STATUS "${label}: ${header} found")
  else()
    message(STATUS "${label}: ${header} not found, as it must be")
  endif()
endfunction()

# The relative includes of the sources under root/folder that lead out of folder, as
# "<file>: <include>" lines in the variable named by out.
function(find_climbing_includes root folder out)
  set(found)
  file(GLOB_RECURSE sources ${root}/${folder}/*.h ${root}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
    get_filename_component(here ${source} DIRECTORY)
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" target "${line}")
      get_filename_component(resolved ${target} ABSOLUTE BASE_DIR ${here})
      file(RELATIVE_PATH inside ${root}/${folder} ${resolved})
      if(inside MATCHES "^\\.\\./" OR IS_ABSOLUTE "${inside}")
        file(RELATIVE_PATH shown ${root} ${source})
        list(APPEND found "${shown}: ${target}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The check itself must see a climbing include: a small tree of its own holds one.
file(REMOVE_RECURSE ${WORK_DIR}/tree)
file(WRITE ${WORK_DIR}/tree/netutils/sub/inside.h "#include \"../mvfoo.h\"\n")
file(WRITE ${WORK_DIR}/tree/netutils/climbs.cpp "#include \"../apps/mvrecords.h\"\n")
find_climbing_includes(${WORK_DIR}/tree netutils probe_found)
if(NOT probe_found STREQUAL "netutils/climbs.cpp: ../apps/mvrecords.h")
  message(SEND_ERROR "the relative include check does not tell a climbing include: ${probe_found}")
endif()
foreach(folder ${folders})
  find_climbing_includes(${SOURCE_DIR} ${folder} climbing)
  foreach(entry ${climbing})
    message(SEND_ERROR "layer ${folder}: a relative include leads out of the layer: ${entry}")
  endforeach()
endforeach()

set(n 0)
while(DEFINED LAYER_${n})
  string(REPLACE "|" ";" entry "${LAYER_${n}}")
  list(POP_FRONT entry folder)
  foreach(other ${folders})
    list(FIND headers ${other} at)
    math(EXPR at "${at} + 1")
    list(GET headers ${at} header)
    if(other IN_LIST allowed_${folder})
      try_include("${entry}" ${header} TRUE "layer ${folder}")
    else()
      try_include("${entry}" ${header} FALSE "layer ${folder}")
    endif()
  endforeach()
  math(EXPR n "${n} + 1")
endwhile()
if(n LESS 3)
  message(FATAL_ERROR "no layers given")
endif()
