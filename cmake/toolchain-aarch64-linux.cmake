# Cross build for aarch64 Linux with Debian's cross compiler; the arm64
# builds of the dependencies come from a folder the aarch64 lane unpacks them
# into (QZ_AARCH64_SYSROOT: Debian's arm64 packages, laid out as on an arm64
# system), and tests run under qemu-user with that folder as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QZ_CROSS_TRIPLE aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${QZ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QZ_CROSS_TRIPLE}-g++)

if(NOT QZ_AARCH64_SYSROOT)
  set(QZ_AARCH64_SYSROOT "$ENV{QZ_AARCH64_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${QZ_AARCH64_SYSROOT}/usr/lib/${QZ_CROSS_TRIPLE}")
  message(FATAL_ERROR "QZ_AARCH64_SYSROOT ('${QZ_AARCH64_SYSROOT}') is not a folder of arm64 "
                      "libraries: scripts/lane_aarch64.sh makes one")
endif()
# The compiler checks configure with this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QZ_AARCH64_SYSROOT)
set(ENV{QZ_AARCH64_SYSROOT} "${QZ_AARCH64_SYSROOT}")

# Debian's multiarch layout, under that folder: arm64 libraries in
# usr/lib/aarch64-linux-gnu, headers in usr/include. The cross compiler's own
# C library stays first.
set(CMAKE_LIBRARY_ARCHITECTURE ${QZ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${QZ_CROSS_TRIPLE} ${QZ_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    ${QZ_AARCH64_SYSROOT}/usr/lib/${QZ_CROSS_TRIPLE}/pkgconfig:${QZ_AARCH64_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QZ_AARCH64_SYSROOT})
# The folder's usr/include holds only the dependencies' headers: pkg-config
# is to name it (it leaves out its own system folder otherwise).
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
# The dependencies' own libraries (ICU's data, the C++ runtime) are found
# there when linking.
set(qz_rpath_link
    "-Wl,-rpath-link,${QZ_AARCH64_SYSROOT}/usr/lib/${QZ_CROSS_TRIPLE}:${QZ_AARCH64_SYSROOT}/lib/${QZ_CROSS_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${qz_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${qz_rpath_link}")

# Tests run under qemu-user with the folder as their root; QZ_QEMU_CPU in
# the environment picks the emulated processor ("max": NEON, dot product,
# half precision; "cortex-a72": NEON only).
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu_aarch64.sh;-L;${QZ_AARCH64_SYSROOT})
