# The search programs read the published databases through store/ alone: none of them links the
# console's service host. Run by CTest with the programs' paths.
#   -DNM=... -DPROGRAMS=<path>|<path>...
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" programs "${PROGRAMS}")
foreach(program ${programs})
  execute_process(COMMAND ${NM} -C ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${program} failed: ${err}")
  endif()
  if(symbols MATCHES "MvServiceHost")
    message(SEND_ERROR "${program} links the service host (MvServiceHost)")
  else()
    message(STATUS "${program}: no service host")
  endif()
endforeach()
