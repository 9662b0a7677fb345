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
# The linker's and pkg-config's search paths are lists split at colons, and
# the compiler splits the run-time path CMake gives the linker (-Wl,-rpath,)
# at commas: no path in them can hold either.
if(QZ_AARCH64_SYSROOT MATCHES "[:,]")
  message(FATAL_ERROR "QZ_AARCH64_SYSROOT ('${QZ_AARCH64_SYSROOT}') holds a colon or a comma, "
                      "which the linker and pkg-config take for the end of a path: choose a cache "
                      "folder (QZ_CACHE_DIR) without them")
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
    "${QZ_AARCH64_SYSROOT}/usr/lib/${QZ_CROSS_TRIPLE}/pkgconfig:${QZ_AARCH64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# The packages' files say prefix=/usr: pkg-config is told the folder's usr
# instead (its sysroot setting would do the same, but pkgconf puts the
# sysroot in twice when the path holds a space). pkg-config prints the
# value as it is given and CMake splits what it prints as a shell would:
# the value is given with a backslash before each character that would
# split or quote.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
string(REGEX REPLACE "([ \t'\"\\])" "\\\\\\1" qz_escaped "${QZ_AARCH64_SYSROOT}/usr")
set(PKG_CONFIG_ARGN "--define-variable=prefix=${qz_escaped}")
# The folder's usr/include holds only the dependencies' headers: pkg-config
# is to name it (it leaves out its own system folder otherwise).
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
# The dependencies' own libraries (ICU's data, the C++ runtime) are found
# there when linking. The flags are a command line that a shell reads: the
# path goes in quotes of its own, through -Xlinker.
string(REPLACE "'" "'\\''" qz_quoted "${QZ_AARCH64_SYSROOT}/usr/lib/${QZ_CROSS_TRIPLE}")
set(qz_rpath_link "-Xlinker -rpath-link -Xlinker '${qz_quoted}'")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${qz_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${qz_rpath_link}")

# Tests run under qemu-user with the folder as their root; QZ_QEMU_CPU in
# the environment picks the emulated processor ("max": NEON, dot product,
# half precision; "cortex-a72": NEON only).
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu_aarch64.sh;-L;${QZ_AARCH64_SYSROOT})
