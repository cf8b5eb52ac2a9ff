# The Debian package, built by CPack from the install rules (install.cmake):
#   cpack --preset deb   ->  build/package/tirn-terminal_<version>_<arch>.deb
# ./dev package builds it, and ./dev package --check also unpacks it and
# runs it (see ./dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tirn-terminal)
set(CPACK_PACKAGE_VERSION ${TIRN_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal plugin for the tirn host agent")
set(CPACK_PACKAGE_DESCRIPTION [=[
tirn-terminal gives the clients of a tirn host agent interactive shells.
The host starts the plugin, which dials back over a Unix-domain socket and
speaks length-prefixed JSON frames. Each session is a real shell on its own
pseudo-terminal, owned by one client: clients write input, poll output by
byte cursor, replay recent output after a reconnect, resize and close, and
idle sessions are closed by the plugin. The input written to each session is
kept in a bounded history on disk that survives restarts.

The package also carries tirn-devhost, a stand-in host for people: a
per-user server that owns the plugin, through which it opens shells in the
terminal that outlive it (detach, list, reattach), runs one command, or
lists the recorded input.]=])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tirn developers <tirn-dev@lists.tirn.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime dependencies from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
