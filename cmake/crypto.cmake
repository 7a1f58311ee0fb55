# The crypto backend. QUILLPOST_CRYPTO picks the library src/crypto is built on: OpenSSL where
# the system packages it (Linux), libgcrypt where it does not (the Windows build). Either may
# be chosen on Linux, where both are tested. Sets QP_HAVE_OPENSSL / QP_HAVE_GCRYPT and the
# imported target QP::gcrypt (libgcrypt with libgpg-error, static where that is at hand).
if(WIN32)
  set(qp_default_crypto gcrypt)
else()
  set(qp_default_crypto openssl)
endif()
set(QUILLPOST_CRYPTO ${qp_default_crypto} CACHE STRING "Crypto backend: openssl or gcrypt")
set_property(CACHE QUILLPOST_CRYPTO PROPERTY STRINGS openssl gcrypt)
if(NOT QUILLPOST_CRYPTO MATCHES "^(openssl|gcrypt)$")
  message(FATAL_ERROR "QUILLPOST_CRYPTO must be openssl or gcrypt, not '${QUILLPOST_CRYPTO}'")
endif()

# OpenSSL: the Linux backend, and what the sandbox and the test support use beside it.
set(QP_HAVE_OPENSSL OFF)
if(QUILLPOST_CRYPTO STREQUAL "openssl" OR NOT WIN32)
  # Start-up time is dominated by the dynamic loader relocating libcrypto and libstdc++, so both
  # are linked statically (glibc stays dynamic).
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  if(QUILLPOST_CRYPTO STREQUAL "openssl")
    find_package(OpenSSL 3 REQUIRED)
  else()
    find_package(OpenSSL 3)
  endif()
  set(QP_HAVE_OPENSSL ${OPENSSL_FOUND})
endif()

# libgcrypt: static archives first (the exe carries it), the shared library otherwise.
find_path(QP_GCRYPT_INCLUDE gcrypt.h)
find_library(QP_GCRYPT_LIB NAMES libgcrypt.a gcrypt)
find_library(QP_GPG_ERROR_LIB NAMES libgpg-error.a gpg-error)
if(QP_GCRYPT_INCLUDE AND QP_GCRYPT_LIB AND QP_GPG_ERROR_LIB)
  set(QP_HAVE_GCRYPT ON)
  add_library(QP::gcrypt INTERFACE IMPORTED)
  set_target_properties(QP::gcrypt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QP_GCRYPT_INCLUDE})
  set(qp_gcrypt_libs ${QP_GCRYPT_LIB} ${QP_GPG_ERROR_LIB})
  if(WIN32)
    list(APPEND qp_gcrypt_libs ws2_32)  # libgpg-error's estream uses Winsock
  endif()
  set_target_properties(QP::gcrypt PROPERTIES INTERFACE_LINK_LIBRARIES "${qp_gcrypt_libs}")
else()
  set(QP_HAVE_GCRYPT OFF)
  if(QUILLPOST_CRYPTO STREQUAL "gcrypt")
    message(FATAL_ERROR "QUILLPOST_CRYPTO=gcrypt needs libgcrypt and libgpg-error (libgcrypt20-dev)")
  endif()
endif()
message(STATUS "crypto backend: ${QUILLPOST_CRYPTO} (OpenSSL: ${QP_HAVE_OPENSSL}, libgcrypt: ${QP_HAVE_GCRYPT})")
