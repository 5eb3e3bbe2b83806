# Cross build for the device: armv7 hard-float Linux, statically linked.
#
#   scripts/build-curl-armhf.sh build/curl-armhf
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.toolchain.cmake \
#         -DTEP_CURL_STATIC_DIR=$PWD/build/curl-armhf
#
# Debian's cross toolchain is multiarch-aware: the :armhf -dev packages install into
# /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf, which the cross compilers
# search on their own, so no sysroot is needed. ctest runs the ARM test binaries through
# qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

find_program(TEP_QEMU_ARM qemu-arm-static)
if(NOT TEP_QEMU_ARM)
  set(TEP_QEMU_ARM /usr/bin/qemu-arm-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TEP_QEMU_ARM})

# Only the target's libraries: never pick up an x86-64 archive or a host package's CMake config.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# Static archives of the libraries (cmake/Dependencies.cmake), static executables (programs and
# tests alike, cmake/TepModule.cmake).
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(TEP_STATIC_PROGRAMS ON CACHE BOOL "Link programs and tests with -static" FORCE)

# Package lookups through pkg-config (FindOpenSSL uses it for hints) see the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
