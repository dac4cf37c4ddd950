# Cross build for big-endian MIPS32r2 routers without an FPU (OpenWrt's
# mips_24kc: Qualcomm Atheros, ath79): soft-float GCC and musl from
# scripts/toolchains and a static Nettle from scripts/router-nettle, which
# this file runs (they build them the first time: 58 minutes from scratch on
# 2 cores). scripts/release uses it:
#
#   cmake -S . -B build/static-mips -G Ninja -DQUORVANE_STATIC=ON \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-musl.cmake
set(QUORVANE_ROUTER_ARCH mips)
include(${CMAKE_CURRENT_LIST_DIR}/router.cmake)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_CXX_COMPILER ${QUORVANE_ROUTER_TOOLCHAINS}/bin/mips-linux-musl-g++)
# Plain static: the toolchain's libraries are not position-independent.
set(QUORVANE_HAVE_STATIC_PIE OFF CACHE BOOL "")
