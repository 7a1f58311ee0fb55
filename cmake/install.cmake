# What `cmake --install` puts in place and what CPack packs: the quillpost binary and its README.
# A build with the test seams can be pointed at any server, so it installs nothing.
include(GNUInstallDirs)

if(QUILLPOST_TEST_SEAMS)
  message(STATUS "QUILLPOST_TEST_SEAMS is on: this build installs nothing (use the release preset)")
  return()
endif()

install(TARGETS quillpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence, with those of the libraries linked in, in the form Debian reads.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack -G DEB` in the build folder gives quillpost_<version>_<arch>.deb, installed under /usr.
# Its dependencies are worked out from the binary by dpkg-shlibdeps: libcrypto, zlib, the QR
# encoder and libstdc++ are linked statically, so that leaves the C library.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VENDOR quillpost)
set(CPACK_PACKAGE_CONTACT "${QUILLPOST_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "MCP server that lets an AI assistant work with a Telegram account")
set(CPACK_PACKAGE_DESCRIPTION
    "quillpost is an MCP server on standard input and output. It reads the account's profile,\n\
dialogs and messages, saves drafts (it never sends a message) and marks dialogs read.\n\
`quillpost auth` logs the account in at the terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
