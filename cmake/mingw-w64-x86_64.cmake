# mingw-w64-x86_64.cmake -- cross-build for 64-bit Windows with Debian's mingw-w64, linked statically.
#
#   prefix=$(scripts/build-windows-deps)
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKESTRUN_WIN_PREFIX="$prefix"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUN_WIN_TRIPLE x86_64-w64-mingw32)
# The -posix compilers: the default win32 thread model has no std::mutex or std::condition_variable.
set(CMAKE_C_COMPILER ${KESTRUN_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUN_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUN_WIN_TRIPLE}-windres)

set(KESTRUN_WIN_PREFIX "" CACHE PATH "Prefix with the static Windows libraries (scripts/build-windows-deps)")
# try_compile projects read this file again and would otherwise see an empty prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUN_WIN_PREFIX)

# Headers, libraries and packages only from the mingw sysroot and the prefix, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUN_WIN_TRIPLE} ${KESTRUN_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise, and with the private libraries that a static link needs.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTRUN_WIN_PREFIX}/lib/pkgconfig:/usr/${KESTRUN_WIN_TRIPLE}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments that FindPkgConfig passes to pkg-config")

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLLs to ship next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# The platform file prefers import libraries (.dll.a) and is read after this file: the sysroot has
# libz.dll.a without the DLL, so find_library must be told again to take archives.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-archives.cmake)
# FindOpenSSL adds the Windows libraries that a static libcrypto needs (ws2_32, crypt32) only when
# told; curl's package configuration finds OpenSSL through it.
set(OPENSSL_USE_STATIC_LIBS ON)

# CTest and gtest_discover_tests run the test programs through wine. Before them, start
# `wineserver -p` and one wine program with its output detached (`wine cmd /c exit >/dev/null 2>&1`):
# the services that the first wine program starts keep its output pipes open, and CTest would wait
# for them; a first start also creates the wine prefix, slower than test discovery's 5 s default.
find_program(KESTRUN_WINE wine)
if(KESTRUN_WINE)
  if(DEFINED ENV{WINEDEBUG})
    set(_kestrun_winedebug "$ENV{WINEDEBUG}")
  else()
    set(_kestrun_winedebug -all)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=${_kestrun_winedebug} ${KESTRUN_WINE})
endif()
