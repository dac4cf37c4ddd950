# Cross build for Debian armhf with Debian's cross compiler and multiarch
# OpenSSL: dpkg --add-architecture armhf, then
# apt-get install g++-arm-linux-gnueabihf libssl-dev:armhf. scripts/release uses it:
#
#   cmake -S . -B build/static-armhf -G Ninja -DQUORVANE_STATIC=ON \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The compiler searches /usr/include/arm-linux-gnueabihf (this architecture's
# opensslconf.h and configuration.h) and /usr/include (OpenSSL's other
# headers) by itself; find_library looks in /usr/lib/arm-linux-gnueabihf. The
# host's pkg-config would hand FindOpenSSL the host's libcrypto, so it reads
# this architecture's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
