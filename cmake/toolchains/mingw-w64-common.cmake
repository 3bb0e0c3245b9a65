# Shared by the mingw-w64 toolchain files. The -posix compilers, because
# std::thread needs their threads; everything linked statically, so that only
# Windows' own DLLs stand beside the programs. The libraries Debian does not
# ship for mingw come from scripts/windows-deps (its deps.cmake lists them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)
set(UNZ_MINGW_TRIPLE ${UNZ_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${UNZ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UNZ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${UNZ_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${UNZ_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${UNZ_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Windows 7 is the oldest target: anything newer needs a check at run time.
# The dependencies are static libraries, which their headers must be told.
set(unz_defs "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DLZMA_API_STATIC -DSODIUM_STATIC -DCURL_STATICLIB")
set(CMAKE_C_FLAGS_INIT "${unz_defs}")
set(CMAKE_CXX_FLAGS_INIT "${unz_defs}")
# The PE header says Windows 7 (6.1) too, so that older systems refuse clearly.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1")

if(NOT DEFINED UNZ_WINDEPS_DIR)
  if(DEFINED ENV{AUTOUPDATE_WINDEPS})
    set(UNZ_WINDEPS_DIR "$ENV{AUTOUPDATE_WINDEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(UNZ_WINDEPS_DIR "$ENV{XDG_CACHE_HOME}/autoupdate-windeps")
  else()
    set(UNZ_WINDEPS_DIR "$ENV{HOME}/.cache/autoupdate-windeps")
  endif()
endif()
set(UNZ_WINDEPS_PREFIXES "")
include(${UNZ_WINDEPS_DIR}/${UNZ_MINGW_ARCH}/deps.cmake OPTIONAL)

set(CMAKE_FIND_ROOT_PATH /usr/${UNZ_MINGW_TRIPLE} ${UNZ_WINDEPS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: libz-mingw-w64-dev also ships an import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(unz_pc "")
foreach(p IN LISTS UNZ_WINDEPS_PREFIXES)
  string(APPEND unz_pc "${p}/lib/pkgconfig:")
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${unz_pc}/usr/${UNZ_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests and discovery run the programs under Wine, in a prefix of the build's
# own (the dependency builds run nothing and pass UNZ_WINE=OFF).
if(NOT UNZ_WINE STREQUAL "OFF")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wine")
endif()

# zlib's import library would also match ".a".
set(ZLIB_LIBRARY /usr/${UNZ_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "Static zlib of libz-mingw-w64-dev")
