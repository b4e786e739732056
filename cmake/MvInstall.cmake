# `cmake --install`: the console, the tools, the systemd unit of the headless console, the README.
include(GNUInstallDirs)

set(MV_DATA_DIR "/var/lib/moravel" CACHE PATH "The data directory the installed service runs in")
set(MV_SERVICE_USER "moravel" CACHE STRING "The user the installed service runs as")

# Every program of the project that this build makes.
foreach(program mvconsole mvctl mvmap mvdump mvsearch mvsearchd)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The unit names the installed paths, which are known only at install time (`cmake --install
# --prefix`), so it is written then, straight into its place below the prefix.
install(CODE "
  set(MV_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(MV_INSTALL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(MV_DATA_DIR \"${MV_DATA_DIR}\")
  set(MV_SERVICE_USER \"${MV_SERVICE_USER}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/mvconsole.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/mvconsole.service.in\" \"\${unit}\" @ONLY)
")
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.png")
