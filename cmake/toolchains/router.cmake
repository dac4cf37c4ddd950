# Shared by the router toolchain files (mips-linux-musl.cmake,
# mipsel-linux-musl.cmake, arm-linux-gnueabi.cmake): the directory
# scripts/toolchains built, which it prints (building it first if it is
# missing), and the static Nettle for QUORVANE_ROUTER_ARCH.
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
# The cipher from Nettle (scripts/router-nettle, built with those compilers
# and cached beside them): on these cores its AES-GCM is the cheaper one.
if(NOT QUORVANE_ROUTER_NETTLE)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/router-nettle
                  OUTPUT_VARIABLE QUORVANE_ROUTER_NETTLE OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT IS_DIRECTORY "${QUORVANE_ROUTER_NETTLE}")
    message(FATAL_ERROR "scripts/router-nettle failed (${status})")
  endif()
  set(QUORVANE_ROUTER_NETTLE ${QUORVANE_ROUTER_NETTLE} CACHE PATH "What scripts/router-nettle built" FORCE)
endif()
set(nettle ${QUORVANE_ROUTER_NETTLE}/nettle-${QUORVANE_ROUTER_ARCH})
set(QUORVANE_CRYPTO Nettle CACHE STRING "")
set(NETTLE_INCLUDE_DIR ${nettle}/include CACHE PATH "")
set(NETTLE_LIBRARY ${nettle}/lib/libnettle.a CACHE FILEPATH "")
# try_compile runs this file again, with the directories found once.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_ROUTER_TOOLCHAINS QUORVANE_ROUTER_NETTLE)
