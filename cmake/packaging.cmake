# Install rules (the binary, its systemd unit, an example settings file) and the Debian package:
#   cmake --install <build> --prefix /usr [--component pelorin]      (DESTDIR=... honoured)
#   cd <build> && cpack -G DEB
# The development homeserver is a test tool and is not installed.
include(GNUInstallDirs)

# Packages the .deb needs besides the shared libraries found by dpkg-shlibdeps (ca-certificates:
# TLS peers are verified against the system's CA store).
set(PELORIN_DEB_DEPENDS ca-certificates)
# The packages of the shared libraries pelorin links, declared by hand only where dpkg-shlibdeps
# (in dpkg-dev) is missing or -DPELORIN_DPKG_SHLIBDEPS=OFF is given. Add a new run-time library
# here (scripts/check-package.sh compares this list with what the binary needs), on this one
# line (the Containerfile reads it).
set(PELORIN_DEB_LIBRARY_PACKAGES libc6 libstdc++6 libgcc-s1 libcurl4 libssl3 libsqlite3-0 libpq5 libolm3)

install(TARGETS pelorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT pelorin)
install(FILES packaging/pelorin.env.example DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT pelorin)
# The unit names the installed binary, so it is written at install time, under the prefix of the
# install (cmake --install --prefix, or /usr for the package) rather than the configured one.
install(CODE "
  set(PELORIN_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pelorin\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/pelorin.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/pelorin.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/pelorin.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
" COMPONENT pelorin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays Grafana alert webhooks into Matrix rooms")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "pelorin posts each Grafana alert webhook into a Matrix room as a short message, and answers "
    "resolved alerts. It runs as the systemd service pelorin.service, set up in /etc/pelorin/env.")
set(CPACK_PACKAGE_CONTACT "pelorin developers <pelorin@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
# Only the pelorin component goes into the package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};pelorin;/")
find_program(PELORIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PELORIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  list(APPEND PELORIN_DEB_DEPENDS ${PELORIN_DEB_LIBRARY_PACKAGES})
endif()
list(JOIN PELORIN_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
