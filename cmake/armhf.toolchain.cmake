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

# 64-bit time_t and off_t on the 32-bit target (glibc 2.36 offers both beside each other): log
# time stamps, rotation periods, quarantine names and the gc's age checks stay right past
# 2038-01-19, and files may be larger than 2 GiB. scripts/build-curl-armhf.sh builds libcurl with
# the same two flags. No time_t, timeval, timespec or off_t may cross into a library built
# without them; the static libraries linked in, and why each is safe:
#   glibc        built for both: with the flags its headers pick the 64-bit entry points.
#   libcurl      ours, built with the flags (its API has time_t: curl_getdate, CURLOPT_TIMEVALUE).
#   OpenSSL      Debian's, 32-bit time. Its API has time_t (X509_cmp_time, X509_VERIFY_PARAM_
#                set_time, ASN1_TIME_set, OPENSSL_gmtime) and timeval (BIO_CTRL_DGRAM_*): neither
#                we nor libcurl call those (nm -u of libcurl.a and of our objects). It reads the
#                clock itself for certificate validity, with 32-bit time: verifying a
#                certificate after 2038 needs an OpenSSL built with 64-bit time.
#   zlib         no time_t; its z_off_t calls (gzseek, gztell...) switch to their *64 forms
#                under _FILE_OFFSET_BITS=64, which Debian's libz.a provides.
#   zstd, libidn2  no time_t, off_t or timeval in their API.
#   libstdc++    Debian's, 32-bit time: std::chrono::system_clock::now() and the file times of
#                std::filesystem are wrong past 2038, so wall-clock readings go through
#                clock_gettime (platform::log::now) and file times through stat (platform/fs).
#                steady_clock counts from boot and sleeps are relative: both stay right.
#   nlohmann-json  header-only, compiled with the flags.
set(TEP_ARMHF_TIME_FLAGS "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${TEP_ARMHF_TIME_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TEP_ARMHF_TIME_FLAGS}")

# Static archives of the libraries (cmake/Dependencies.cmake), static executables (programs and
# tests alike, cmake/TepModule.cmake).
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(TEP_STATIC_PROGRAMS ON CACHE BOOL "Link programs and tests with -static" FORCE)

# Package lookups through pkg-config (FindOpenSSL uses it for hints) see the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
