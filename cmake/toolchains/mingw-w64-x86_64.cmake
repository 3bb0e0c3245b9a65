# Windows x86-64 (Windows 7 SP1 and later) with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(UNZ_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
