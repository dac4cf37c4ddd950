# Cross build for Debian arm64 with Debian's cross compiler and multiarch
# Nettle: dpkg --add-architecture arm64, then
# apt-get install g++-aarch64-linux-gnu nettle-dev:arm64. scripts/release uses it:
#
#   cmake -S . -B build/static-arm64 -G Ninja -DQUORVANE_STATIC=ON \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The compiler searches /usr/include/aarch64-linux-gnu and /usr/include
# (Nettle's headers, the same for every architecture) by itself;
# find_library looks in /usr/lib/aarch64-linux-gnu, where this architecture's
# libnettle.a is. pkg-config, should anything ask it, reads this
# architecture's .pc files only, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
