# Installation and the Debian package.
#
#   cmake --install <build> [--prefix /usr]   binary, manual page, systemd units, docs
#   cpack --config <build>/CPackConfig.cmake  a .deb of the same, installed under /usr
#
# Only the relay itself is installed; tests, benchmarks and tools stay in the
# build tree.

include(GNUInstallDirs)

set(QUORVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory for the systemd units: relative to the install prefix, or absolute")
set(QUORVANE_PACKAGE_MAINTAINER "quorvane developers <dev@quorvane.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(quorvane_docs_dir ${PROJECT_SOURCE_DIR}/docs)
set(quorvane_units_dir ${PROJECT_SOURCE_DIR}/packaging/systemd)
set(quorvane_stage_dir ${PROJECT_BINARY_DIR}/install-files)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, compressed as Debian ships manual pages (-n: no time stamp,
# so the package is reproducible).
find_program(QUORVANE_GZIP gzip)
if(QUORVANE_GZIP)
  add_custom_command(
    OUTPUT ${quorvane_stage_dir}/quorvane.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${quorvane_stage_dir}
    COMMAND ${QUORVANE_GZIP} -9nc ${quorvane_docs_dir}/quorvane.1 > ${quorvane_stage_dir}/quorvane.1.gz
    DEPENDS ${quorvane_docs_dir}/quorvane.1
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(quorvane_manpage ALL DEPENDS ${quorvane_stage_dir}/quorvane.1.gz)
  install(FILES ${quorvane_stage_dir}/quorvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${quorvane_docs_dir}/quorvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The units name the binary and the guide by their Debian paths. They are
# rewritten when installing, for the prefix in force then (cmake --install
# --prefix, or /usr for the package), and installed from the build tree.
foreach(unit quorvane-server.service quorvane-client@.service)
  install(CODE "
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(docdir \"${CMAKE_INSTALL_DOCDIR}\")
    if(NOT IS_ABSOLUTE \"\${bindir}\")
      set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
    endif()
    if(NOT IS_ABSOLUTE \"\${docdir}\")
      set(docdir \"\${CMAKE_INSTALL_PREFIX}/\${docdir}\")
    endif()
    file(READ \"${quorvane_units_dir}/${unit}\" text)
    string(REPLACE /usr/bin/quorvane \"\${bindir}/quorvane\" text \"\${text}\")
    string(REPLACE /usr/share/doc/quorvane \"\${docdir}\" text \"\${text}\")
    file(WRITE \"${quorvane_stage_dir}/${unit}\" \"\${text}\")
  ")
  install(FILES ${quorvane_stage_dir}/${unit} DESTINATION ${QUORVANE_SYSTEMD_UNIT_DIR})
endforeach()

install(FILES ${quorvane_docs_dir}/guide.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/examples/server.env
              ${PROJECT_SOURCE_DIR}/packaging/examples/client-example.env
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP relay that carries WireGuard across networks that block it")
# CPack writes the summary as the synopsis and this text, indented, below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A client relay beside a WireGuard peer and a server relay beside the
WireGuard endpoint exchange only their own UDP datagrams: a random nonce,
a length and AES-256-GCM ciphertext with random padding, at most 968 bytes
each. WireGuard's own packets pass through untouched inside them.

This package holds the quorvane program, its manual page, systemd units
for a server and for client instances, and a deployment guide.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies from the libraries the binary really links (libnettle8,
# libc6, libstdc++6, libgcc-s1) when dpkg-shlibdeps is there;
# otherwise the same list by hand, at the versions Debian 12 has.
find_program(QUORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
# procps: the units' ExecReload= runs its /bin/kill.
if(QUORVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libnettle8 (>= 3.8), libstdc++6 (>= 12), procps")
endif()

include(CPack)
