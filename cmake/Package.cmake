# Installation layout and the Debian package.
#
#   lib/cgi-bin/palaver/   Palaver.cgi, PalaverAdmin.cgi (copied into a site's
#                          CGI directory by serve.sh, beside its Palaver.conf)
#   bin/                   palaver, the site administrator's command-line tool
#   share/palaver/         site content: Palaver.conf.in, base/{icon,message,system},
#                          htdocs/, the Apache and nginx configurations, and the
#                          site setup script serve.sh with configure-board.py
#   share/doc/palaver/     README.md
#   lib/systemd/system/    palaver-fastcgi@.socket and .service (FastCGI)
#
# cmake --install build --prefix DIR installs it; cpack -G DEB (in the build
# directory) builds palaver_VERSION_ARCH.deb for /usr.

set(PALAVER_VERSION "1.0.0")
set(PALAVER_CGI_DIR lib/cgi-bin/palaver)
set(PALAVER_SHARE_DIR share/palaver)

foreach(program Palaver PalaverAdmin)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${PALAVER_CGI_DIR})
  endif()
endforeach()

# The command-line tool may be defined anywhere in the project: look for it
# once the whole directory has been read.
function(palaver_install_tool)
  if(TARGET palaver)
    install(TARGETS palaver RUNTIME DESTINATION bin)
  endif()
endfunction()
cmake_language(DEFER CALL palaver_install_tool)

install(FILES ${CMAKE_SOURCE_DIR}/site/Palaver.conf.in DESTINATION ${PALAVER_SHARE_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/site/base ${CMAKE_SOURCE_DIR}/site/htdocs
                  ${CMAKE_SOURCE_DIR}/site/apache ${CMAKE_SOURCE_DIR}/site/nginx
        DESTINATION ${PALAVER_SHARE_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/serve.sh ${CMAKE_SOURCE_DIR}/scripts/configure-board.py
        DESTINATION ${PALAVER_SHARE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/scripts/site-servers.sh DESTINATION ${PALAVER_SHARE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/palaver)
# FastCGI under systemd: a socket unit and a service per program (instances
# Palaver.cgi and PalaverAdmin.cgi), not enabled by the package.
install(FILES ${CMAKE_SOURCE_DIR}/site/systemd/palaver-fastcgi@.socket
              ${CMAKE_SOURCE_DIR}/site/systemd/palaver-fastcgi@.service
        DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palaver)
set(CPACK_PACKAGE_VERSION ${PALAVER_VERSION})
set(CPACK_PACKAGE_VENDOR "Palaver")
set(CPACK_PACKAGE_CONTACT "Palaver site administrators <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web bulletin board run through CGI")
set(CPACK_PACKAGE_DESCRIPTION "Palaver is a threaded bulletin board: the board program Palaver.cgi and
the site administrator's DataBase Center PalaverAdmin.cgi, with one gdbm
database per board. /usr/share/palaver/serve.sh lays out a site and writes
its lighttpd, Apache or nginx (fcgiwrap) configuration.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (libgdbm6, libcrypt1, libsodium23,
# libarchive13, libfcgi0ldbl, libc6) become Depends through dpkg-shlibdeps
# (the C++ runtime is linked in: see PALAVER_STATIC_CXX_RUNTIME).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "apache2 | nginx | lighttpd, python3")
# CGI under nginx (fcgiwrap), FastCGI under nginx or Apache (the process
# starters), and the mail command.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "fcgiwrap, spawn-fcgi, multiwatch, default-mta | mail-transport-agent")
include(CPack)
