# mingw-w64-static-archives.cmake -- read after the platform files (see mingw-w64-x86_64.cmake):
# find_library takes static archives only, so a static link never depends on a DLL by accident.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
