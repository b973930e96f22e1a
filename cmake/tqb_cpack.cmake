# The Debian package: cpack -G DEB in a build tree gives one package,
# tqbsvc, with everything cmake --install installs (the libraries, the
# headers and the CMake and pkg-config files, tqb with its man page,
# completion and units, the examples) under /usr. One package rather than
# the usual split (libtqbsvc0, libtqbsvc-dev, tqb): the three are not yet
# versioned apart, and a split is a matter of install components later.
#
# The binaries are stripped (the RelWithDebInfo build is mostly debug
# information). The shared-library dependencies are worked out by
# dpkg-shlibdeps (package dpkg-dev); nats-server is what tqb notifier and
# tqb demo run, so it is a dependency too. CPack writes the libraries'
# shlibs file. ldconfig runs through the libc-bin trigger
# (share/debian/triggers) rather than CPack's postinst, and the postinst of
# our own (share/debian/postinst) makes the tqb-notifier user of
# share/sysusers.d on a machine and nothing in a staging root, so the
# package installs with dpkg --root as well as onto a machine.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tqbsvc)
set(CPACK_PACKAGE_VENDOR "tqbsvc developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "broadcast service library: tools on one repository tell one another what they changed or selected")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tqbsvc developers <tqbsvc@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nats-server")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/share/debian/triggers
    ${PROJECT_SOURCE_DIR}/share/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Host tools bound to one shared repository (SQLite or PostgreSQL) exchange change logs and
selection lists through a NATS notification server, and typed element lists through the
clipboard. This package holds libtqbsvc and libtqbclip, their C++ and C headers, CMake and
pkg-config files, the tqb command-line tool and the notifier's systemd units.")
# Only what cmake --install installs; a build tree's own files stay out.
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
