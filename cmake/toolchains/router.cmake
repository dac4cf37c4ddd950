# Shared by the router toolchain files (mips-linux-musl.cmake,
# mipsel-linux-musl.cmake, arm-linux-gnueabi.cmake): the directory
# scripts/toolchains built, which it prints (building it first if it is
# missing), and that directory's static libcrypto for QUORVANE_ROUTER_ARCH.
if(NOT QUORVANE_ROUTER_TOOLCHAINS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/toolchains
                  OUTPUT_VARIABLE QUORVANE_ROUTER_TOOLCHAINS OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT IS_DIRECTORY "${QUORVANE_ROUTER_TOOLCHAINS}")
    message(FATAL_ERROR "scripts/toolchains failed (${status})")
  endif()
  set(QUORVANE_ROUTER_TOOLCHAINS ${QUORVANE_ROUTER_TOOLCHAINS} CACHE PATH "What scripts/toolchains built" FORCE)
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(openssl ${QUORVANE_ROUTER_TOOLCHAINS}/openssl-${QUORVANE_ROUTER_ARCH})
set(OPENSSL_INCLUDE_DIR ${openssl}/include CACHE PATH "")
set(OPENSSL_CRYPTO_LIBRARY ${openssl}/lib/libcrypto.a CACHE FILEPATH "")
set(OPENSSL_ROOT_DIR ${openssl})
# No .pc file of the host's OpenSSL.
set(ENV{PKG_CONFIG_LIBDIR} ${openssl}/lib/pkgconfig)
# try_compile runs this file again, with the directory found once.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_ROUTER_TOOLCHAINS)
