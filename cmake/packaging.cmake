# Installation, the packages (a .deb for Linux, a ZIP for Windows) and the
# resources of scanlog.exe (version, manifest, icon). Every number and name comes from
# project(), so the program, its packages and its resource never disagree.

set(SCANLOG_SUMMARY "Records scanned or typed codes into a text file per day")
set(SCANLOG_VENDOR "the scanlog developers")
# The licence's own line, so the .exe cannot name another holder or year.
file(STRINGS LICENSE SCANLOG_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

if(WIN32)
  # The resource wants four numbers; a version given with fewer parts gets
  # zeros for the missing ones.
  set(SCANLOG_VERSION_COMMAS "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
      set(number 0)
    endif()
    list(APPEND SCANLOG_VERSION_COMMAS ${number})
  endforeach()
  string(REPLACE ";" "." SCANLOG_VERSION_DOTS "${SCANLOG_VERSION_COMMAS}")
  string(REPLACE ";" "," SCANLOG_VERSION_COMMAS "${SCANLOG_VERSION_COMMAS}")

  enable_language(RC)
  set(SCANLOG_ICON ${PROJECT_SOURCE_DIR}/src/scanlog.ico)
  set(SCANLOG_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/scanlog.manifest)
  configure_file(src/scanlog.manifest.in ${SCANLOG_MANIFEST} @ONLY)
  configure_file(src/scanlog.rc.in ${CMAKE_CURRENT_BINARY_DIR}/scanlog.rc @ONLY)
  target_sources(scanlog PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/scanlog.rc)

  # The ZIP's README.txt is the Windows station's own guide, plain ASCII
  # so that no Notepad can guess its code page wrong. Notepad before
  # Windows 10 shows LF-only text as one long line, so the ZIP carries CR
  # LF copies. They are made at build time, so an edited guide reaches the
  # next package without a new configure.
  set(to_crlf ${CMAKE_CURRENT_BINARY_DIR}/to_crlf.cmake)
  file(WRITE ${to_crlf} [=[
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
]=])
  set(crlf_texts "")
  foreach(pair "doc/windows-station.txt;README.txt" "LICENSE;LICENSE.txt")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(
      OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${source}
              -DOUT=${CMAKE_CURRENT_BINARY_DIR}/${target} -P ${to_crlf}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${to_crlf}
      COMMENT "Writing ${target} with CR LF line ends")
    list(APPEND crlf_texts ${CMAKE_CURRENT_BINARY_DIR}/${target})
  endforeach()
  add_custom_target(scanlog_texts ALL DEPENDS ${crlf_texts})

  # One flat folder: the program finds nothing of its own at run time, and
  # the operator copies scanlog.exe wherever the day files should live.
  install(TARGETS scanlog RUNTIME DESTINATION .)
  install(FILES ${crlf_texts} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "scanlog-${PROJECT_VERSION}-win32")
  # Explorer's Extract All already makes a folder named after the ZIP; a top
  # folder inside it would put scanlog.exe one folder deeper.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS scanlog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The page's footer names the version, which only CMake knows.
  configure_file(doc/scanlog.1 ${CMAKE_CURRENT_BINARY_DIR}/scanlog.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/scanlog.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The user and administrator guide with the pictures and the figures it
  # links; the developers' guide stays in the source.
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES doc/screen-linux.png doc/screen-windows.png doc/measurements.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
  # The kiosk's files, which the README's recipe copies into place.
  install(FILES doc/examples/getty-autologin.conf doc/examples/profile-kiosk
                doc/examples/scanlog.desktop DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # Debian looks for the licence under this name.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libc and libstdc++ versions the binary really needs, not a guess.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
  # Debian keeps manual pages gzipped; plain installs keep the page as is.
  # The changelog (Debian's format, one entry per version) and the lintian
  # override are Debian's files, so only the package gets them.
  set(CPACK_SCANLOG_CHANGELOG ${PROJECT_SOURCE_DIR}/doc/changelog)
  set(CPACK_SCANLOG_OVERRIDES ${PROJECT_SOURCE_DIR}/cmake/scanlog.lintian-overrides)
  set(CPACK_SCANLOG_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_SCANLOG_STRIP ${CMAKE_STRIP})
  set(debian_files ${CMAKE_CURRENT_BINARY_DIR}/debian_files.cmake)
  file(WRITE ${debian_files} [=[
# Without these CPack would make a package whose Depends names nothing.
# Looked for on PATH only, as a shell would find them.
foreach(tool dpkg-shlibdeps file)
  find_program(found_${tool} ${tool} NO_DEFAULT_PATH PATHS ENV PATH)
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} is not installed: the .deb's Depends (libc6 and the "
      "versions the program needs) is found with dpkg-shlibdeps, which needs file. "
      "Install them (Debian: apt-get install dpkg-dev file) and run cpack again.")
  endif()
endforeach()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
# Debian strips this section too: it only names the compilers of the
# start-up files.
execute_process(COMMAND "${CPACK_SCANLOG_STRIP}" --remove-section=.comment "${root}/bin/scanlog"
  COMMAND_ERROR_IS_FATAL ANY)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
list(FILTER pages INCLUDE REGEX "/man/man1/[^/]*$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9 -n -f "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# A package without a version in its number is Debian-native, and for
# those Debian wants the changelog as changelog.gz.
execute_process(COMMAND gzip -9 -n -c "${CPACK_SCANLOG_CHANGELOG}"
  OUTPUT_FILE "${root}/${CPACK_SCANLOG_DOCDIR}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${CPACK_SCANLOG_OVERRIDES}" "${root}/share/lintian/overrides/scanlog")
# Modes independent of the builder's umask and checkout.
file(CHMOD "${root}/${CPACK_SCANLOG_DOCDIR}/changelog.gz" "${root}/share/lintian/overrides/scanlog"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${root}/share/lintian" "${root}/share/lintian/overrides"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
]=])
  set(CPACK_PRE_BUILD_SCRIPTS ${debian_files})
endif()

# Two builds of one commit give the same packages bit for bit: the time of
# every file in them is the commit's (or SOURCE_DATE_EPOCH, when the caller
# sets it), and the ZIP's local file times are taken in UTC. This is read
# when CPack runs, so the packages follow the commit checked out then.
set(CPACK_SCANLOG_SOURCE ${PROJECT_SOURCE_DIR})
set(package_time ${CMAKE_CURRENT_BINARY_DIR}/package_time.cmake)
file(WRITE ${package_time} [=[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY "${CPACK_SCANLOG_SOURCE}" OUTPUT_VARIABLE epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    # A tree without its history, such as an unpacked `git archive`,
    # still has the commit's time on its files.
    file(TIMESTAMP "${CPACK_SCANLOG_SOURCE}/CMakeLists.txt" epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
set(ENV{TZ} UTC)
]=])
set(CPACK_PROJECT_CONFIG_FILE ${package_time})
# Folders in the package do not take the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# No build path in the program: sources are named relative to the tree.
foreach(target scanlog scanlog_core)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endforeach()

set(CPACK_PACKAGE_NAME scanlog)
set(CPACK_PACKAGE_VENDOR "${SCANLOG_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${SCANLOG_VENDOR} <scanlog@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${SCANLOG_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION
  "scanlog is a console program for a bar-code reader that acts as a keyboard.\n"
  "Each code, typed or scanned and ended with Enter, is appended as one CR LF\n"
  "line to a file named after the local date (DD-MM-YYYY.txt) in the working\n"
  "directory, and confirmed on screen once it is on disk. A code repeated\n"
  "right after itself is refused with a beep.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
