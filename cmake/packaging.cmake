# Debian packages from one build, with CPack: `ondrevia` (the client, component client) and
# `ondrevia-server` (the server and its systemd unit template, component server).
# A build's default prefix is /usr (the top CMakeLists.txt), so a plain cpack gives both as
# scripts/build-packages does.

set(ONDREVIA_PACKAGE_MAINTAINER
    "Ondrevia maintainers <maintainers@users.noreply.c-seed-084f38c6.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(ONDREVIA_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ondrevia)
set(ONDREVIA_PACKAGE_SOURCE ondrevia)

# systemd's own place for units when installing into /usr (asked of systemd's pkg-config file;
# on Debian 12 it is /lib/systemd/system); under any other prefix, PREFIX/lib/systemd/system,
# which systemd reads for /usr/local too.
set(unit_dir lib/systemd/system)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
    if(systemd_unit_dir)
      set(unit_dir ${systemd_unit_dir})
    endif()
  endif()
endif()
set(ONDREVIA_SYSTEMD_UNIT_DIR ${unit_dir} CACHE STRING "Where the server's unit template goes")

# The changelog's date honours SOURCE_DATE_EPOCH, so that a build of one commit is repeatable.
string(TIMESTAMP ONDREVIA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_dir}/gzip)
configure_file(packaging/ondrevia-server@.service.in ${packaging_dir}/ondrevia-server@.service
               @ONLY)
configure_file(packaging/changelog.in ${packaging_dir}/changelog @ONLY)

# Installs file into destination (component component) compressed as Debian ships manual pages
# and documentation: gzip -9n, the best compression with no name or time stamp in it. Files of
# one name in two destinations (a page and its translation) are compressed apart.
function(ondrevia_install_gzipped file destination component)
  get_filename_component(name ${file} NAME)
  get_filename_component(source ${file} ABSOLUTE)
  set(compressed ${packaging_dir}/gzip/${destination}/${name}.gz)
  string(MAKE_C_IDENTIFIER "gzip_${destination}_${name}" target)
  file(MAKE_DIRECTORY ${packaging_dir}/gzip/${destination})
  add_custom_command(OUTPUT ${compressed}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${source} ${compressed}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${destination} COMPONENT ${component})
endfunction()

set(client_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/ondrevia)
set(server_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/ondrevia-server)
ondrevia_install_gzipped(${packaging_dir}/changelog ${client_doc} client)
install(FILES packaging/copyright DESTINATION ${client_doc} COMPONENT client)
install(FILES packaging/copyright ${packaging_dir}/gzip/${client_doc}/changelog.gz DESTINATION ${server_doc}
        COMPONENT server)
install(FILES ${packaging_dir}/ondrevia-server@.service
        DESTINATION ${ONDREVIA_SYSTEMD_UNIT_DIR} COMPONENT server)
install(FILES packaging/practica1.conf packaging/comprobar-practica1 packaging/comprobaciones.conf
        DESTINATION ${server_doc}/examples COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ONDREVIA_PACKAGE_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ondrevia developers")
set(CPACK_PACKAGE_CONTACT ${ONDREVIA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ONDREVIA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ondrevia)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "client for handing in course work to a submission server
ondrevia connects to a course's submission server over TCP and hands in an
assignment: it asks for the student's identifier, passwords and a comment,
uploads the files that the server names, and can save the server's receipt.
Its exit status tells a completed hand-in from a failure, for scripts.
This build's default server is ${DEFAULT_SERVER_ADDRESS}.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ondrevia-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "submission server for ondrevia, one per assignment
ondrevia-server leads each student's ondrevia session through a whole
submission: identifier, password, every file of the assignment, a comment and
a receipt. It serves a whole class at once, within time limits, and may run
the course's own check over each hand-in, confined, showing the student its
verdict.
The systemd template ondrevia-server@.service runs one server per assignment,
unprivileged, with its options in /etc/ondrevia/NAME.conf and its storage in
/var/lib/ondrevia/NAME.")
# The course's check (-x) runs in bubblewrap's sandbox.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "bubblewrap")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)

include(CPack)
