# Cross build for ARM routers without VFP (OpenWrt's arm_cortex-a9: Broadcom
# BCM4708/4709) and any ARMv5TE or later: Debian's armel cross compiler and
# C library (ARMv5TE, soft-float), with the static Nettle that
# scripts/router-nettle builds and this file runs (Debian 12 cannot install
# nettle-dev:armel: its libc6:armel is older than the security suite's).
# apt-get install g++-arm-linux-gnueabi; scripts/release uses it:
#
#   cmake -S . -B build/static-armel -G Ninja -DQUORVANE_STATIC=ON \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabi.cmake
set(QUORVANE_ROUTER_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/router.cmake)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
