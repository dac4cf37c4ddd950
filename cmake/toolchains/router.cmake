# Shared by the router toolchain files (mips-linux-musl.cmake,
# mipsel-linux-musl.cmake, arm-linux-gnueabi.cmake): the directory
# scripts/toolchains built and the one scripts/router-nettle built (the
# static Nettle for QUORVANE_ROUTER_ARCH, made with those compilers: on
# these cores its AES-GCM is the cheaper one).

# Runs scripts/SCRIPT, which builds what is missing and prints its
# directory, once: the directory is kept in the cache variable VAR.
# scripts/router-nettle, run second, also installs what the toolchains run
# (their binutils, GCC's libraries), which a cached toolchain lacks on a
# machine that did not build it.
function(quorvane_router_directory var script)
  if(NOT ${var})
    execute_process(COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../scripts/${script}
                    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "scripts/${script} failed (${status})")
    endif()
    set(${var} ${dir} CACHE PATH "What scripts/${script} built" FORCE)
  endif()
endfunction()

quorvane_router_directory(QUORVANE_ROUTER_TOOLCHAINS toolchains)
quorvane_router_directory(QUORVANE_ROUTER_NETTLE router-nettle)
set(CMAKE_SYSTEM_NAME Linux)
set(nettle ${QUORVANE_ROUTER_NETTLE}/nettle-${QUORVANE_ROUTER_ARCH})
set(QUORVANE_CRYPTO Nettle CACHE STRING "")
set(NETTLE_INCLUDE_DIR ${nettle}/include CACHE PATH "")
set(NETTLE_LIBRARY ${nettle}/lib/libnettle.a CACHE FILEPATH "")
# try_compile runs this file again, with the directories found once.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_ROUTER_TOOLCHAINS QUORVANE_ROUTER_NETTLE)
