# Checks that each layer library passes on the include paths of its own layer and those below,
# and none of a layer above: a header of a layer above is not found, so an upward include cannot
# be built. Run by CTest (tests/CMakeLists.txt) with the include paths of each layer target.
#   -DCOMPILER=... -DWORK_DIR=... -DLAYER_<n>=<folder>|<the layer target's include dirs joined by |>
set(headers
  platform   platform/clock.h
  netutils   netutils/mvdirqueue.h
  apps       apps/mvrecords.h
  interface  interface/mvuicolor.h)
set(order platform netutils apps interface)
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)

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
    message(SEND_ERROR "${label}: ${header} of a layer above is found; an upward include would build")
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
  # Folders up to and including this one must be found, the ones above must not.
  list(FIND order ${folder} level)
  set(i 0)
  foreach(other ${order})
    list(FIND headers ${other} at)
    math(EXPR at "${at} + 1")
    list(GET headers ${at} header)
    if(i GREATER level)
      try_include("${entry}" ${header} FALSE "layer ${folder}")
    else()
      try_include("${entry}" ${header} TRUE "layer ${folder}")
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  math(EXPR n "${n} + 1")
endwhile()
if(n LESS 3)
  message(FATAL_ERROR "no layers given")
endif()
