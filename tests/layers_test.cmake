# Checks that each layer library passes on the include paths of its own layer and those below,
# and none of a layer above: a header of a layer above is not found, so an upward include cannot
# be built. Run by CTest (tests/CMakeLists.txt) with the include paths of each layer target.
#   -DCOMPILER=... -DWORK_DIR=... -DLAYER_<n>=<folder>|<the layer target's include dirs joined by |>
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
