# Cross-compiles for 64-bit Windows with Debian's mingw-w64. The -posix
# compilers use winpthreads, which Qt's threading and C++11 threads need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARNPORT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNPORT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNPORT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNPORT_MINGW_TRIPLE}-windres)

# Headers, libraries and packages come from the target's sysroot and from
# the prefixes the caller names in CMAKE_PREFIX_PATH (a Windows Qt, an
# installed varnport); programs such as moc come from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VARNPORT_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
