# Windows 32-bit x86 (Windows 7 SP1 and later) with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(UNZ_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
