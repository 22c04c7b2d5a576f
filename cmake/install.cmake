# Where `cmake --install` puts things. On Linux: the two programs in bin/,
# their manual pages, the client's bash completion, a systemd user unit and
# the package's copyright, changelog and lintian overrides; `cpack` packs the
# same files as a Debian package (scripts/package). The Windows build installs
# a flat folder: the two programs, linked statically, and a README.

if(WIN32)
  install(TARGETS tq-daemon tq-client RUNTIME DESTINATION .)
  configure_file(packaging/README-windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  return()
endif()

# The package's name, not the project's, names its documentation folder.
set(CMAKE_INSTALL_DOCDIR share/doc/tq-daemon CACHE PATH "Documentation (share/doc/tq-daemon)")
include(GNUInstallDirs)
set(TQ_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE PATH "Where systemd user units go, below the prefix")
set(TQ_PACKAGE_CONTACT "tq-daemon maintainers <maintainers@users.noreply.c-seed-27eedf15.example>")
# Debian's layout: no file writable by group, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tq-daemon tq-client)

# Manual pages and changelog compressed as Debian wants them; man reads them so
# anywhere. SOURCE_DATE_EPOCH, when set, dates both (scripts/package sets it to
# the last commit's time, so that a package built twice is the same).
find_program(TQ_SCDOC scdoc REQUIRED)
string(TIMESTAMP TQ_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
set(TQ_COMPRESSED_DOCS)
foreach(page tq-daemon.1 tq-client.1)
  configure_file(man/${page}.scd man/${page}.scd @ONLY)
  add_custom_command(OUTPUT man/${page}.gz
    COMMAND sh -c "\"$1\" <\"$2\" | gzip -9n >\"$3\"" sh ${TQ_SCDOC} man/${page}.scd man/${page}.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.scd VERBATIM)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND TQ_COMPRESSED_DOCS man/${page}.gz)
endforeach()
add_custom_command(OUTPUT changelog.gz COMMAND gzip -9nkf changelog DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_target(tq_docs ALL DEPENDS ${TQ_COMPRESSED_DOCS} changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES packaging/tq-daemon.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME tq-daemon)
install(FILES packaging/tq-client.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME tq-client)
# The unit names the programs where they are installed, which only the
# install step knows: `cmake --install --prefix` and CPack choose the prefix.
install(CODE "
  set(TQ_INSTALLED_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  cmake_path(ABSOLUTE_PATH TQ_INSTALLED_BINDIR BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/tq-daemon.service.in\"
    \"${CMAKE_CURRENT_BINARY_DIR}/tq-daemon.service\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tq-daemon.service DESTINATION ${TQ_SYSTEMD_USER_UNIT_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq-daemon)
set(CPACK_PACKAGE_CONTACT ${TQ_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the paths that changed below repository roots, for fast status")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
tq-daemon watches the working trees of source repositories with inotify and
keeps, per repository root, the set of paths that changed, so that a
version-control client's status learns them in a few milliseconds instead of
scanning the tree. It answers newline-delimited JSON over loopback TCP,
authenticated by a nonce in a per-user discovery file. tq-client asks it from
the shell; a systemd user unit starts it at login.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
