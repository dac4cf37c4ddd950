# Cross build for Debian armhf with Debian's cross compiler and multiarch
# Nettle: dpkg --add-architecture armhf, then
# apt-get install g++-arm-linux-gnueabihf nettle-dev:armhf. scripts/release uses it:
#
#   cmake -S . -B build/static-armhf -G Ninja -DQUORVANE_STATIC=ON \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The compiler searches /usr/include/arm-linux-gnueabihf and /usr/include
# (Nettle's headers, the same for every architecture) by itself;
# find_library looks in /usr/lib/arm-linux-gnueabihf, where this architecture's
# libnettle.a is. pkg-config, should anything ask it, reads this
# architecture's .pc files only, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
