# `cmake --install` and `cpack -G DEB`: the console and its crawl helper, the tools, their man
# pages (made from each program's --help and --version by help2man), bash completion, the systemd
# units (the headless console, the web search page, the maintenance run and its timer), the
# first-start set-up of the data directory with a sample moravel.ini and template, the README.
# The documentation goes where Debian puts a package's: /usr/share/doc/<package>.
set(CMAKE_INSTALL_DOCDIR "share/doc/moravelsearch-console")
include(GNUInstallDirs)

set(MV_DATA_DIR "/var/lib/moravel" CACHE PATH "The data directory the installed service runs in")
set(MV_SERVICE_USER "moravel" CACHE STRING "The user the installed service runs as")

set(MV_PROGRAMS mvconsole mvctl mvmap mvdump mvsearch mvsearchd mvcrawl)
# What each program's man page says it is.
set(MV_MAN_mvconsole "the operator console of MoravelSearch 3.5 (window or headless service)")
set(MV_MAN_mvctl "ask a running MoravelSearch console for its status, a maintenance run, searching on or off")
set(MV_MAN_mvmap "make and edit the MoravelSearch machine map")
set(MV_MAN_mvdump "print and check any MoravelSearch data file")
set(MV_MAN_mvsearch "search the databases a running MoravelSearch console publishes")
set(MV_MAN_mvsearchd "the MoravelSearch web search page")
# The console's crawl helper: beside mvconsole, where the console starts it from; no completion.
set(MV_MAN_mvcrawl "crawl one machine for the MoravelSearch console (started by mvconsole)")

find_program(MV_HELP2MAN help2man)
foreach(program ${MV_PROGRAMS})
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT program STREQUAL mvcrawl)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/mvtools
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  endif()
  if(MV_HELP2MAN)
    # One source for the help and the man page: the program's own --help (with its exit statuses).
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              ${MV_HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${MV_MAN_${program}}"
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program}
      COMMENT "Man page of ${program}" VERBATIM)
    add_custom_target(${program}_man ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(NOT MV_HELP2MAN)
  message(STATUS "help2man not found: no man pages (scripts/deps.sh installs it)")
endif()

set(MV_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/moravel)
set(MV_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/moravel)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/moravel.ini ${CMAKE_SOURCE_DIR}/packaging/SearchTemplate.html
        DESTINATION ${MV_SHARE_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/mvconsole-setup DESTINATION ${MV_LIBEXEC_DIR})

# The units name the installed paths, which are known only at install time (`cmake --install
# --prefix`), so they are written then, straight into their places below the prefix.
install(CODE "
  set(MV_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(MV_INSTALL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(MV_INSTALL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${MV_SHARE_DIR}\")
  set(MV_INSTALL_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${MV_LIBEXEC_DIR}\")
  set(MV_DATA_DIR \"${MV_DATA_DIR}\")
  set(MV_SERVICE_USER \"${MV_SERVICE_USER}\")
  foreach(unit mvconsole.service mvsearchd.service mvmaintain.service)
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/\${unit}\")
    message(STATUS \"Installing: \${target}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${unit}.in\" \"\${target}\" @ONLY)
  endforeach()
")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/mvmaintain.timer DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/moravel.sysusers DESTINATION lib/sysusers.d RENAME moravel.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.png")

# `cpack -G DEB` in the build directory: a Debian package of all the above for /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME moravelsearch-console)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "MoravelSearch maintainers <maintainers@moravel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MoravelSearch 3.5 System Console: file search for a local network")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "MoravelSearch 3.5 System Console: file search for a local network
 The operator console (a Qt window or a headless systemd service) finds the machines of the LAN,
 crawls their SMB shares and FTP sites and compiles the databases of the web search page. With
 mvctl, mvmap, mvdump, mvsearch and the web search page mvsearchd.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the shared libraries: the user and the first start's set-up, and a font for every name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-sysusers, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-nanum | fonts-noto-cjk, samba-common-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
