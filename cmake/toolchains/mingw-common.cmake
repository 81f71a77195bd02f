set(CMAKE_C_COMPILER ${LUMBRISK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMBRISK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMBRISK_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMBRISK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-built programs run under Wine. Both bitnesses share one win64 prefix beside the build trees.
get_filename_component(_lumbrisk_build_root "${CMAKE_BINARY_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../wine-run;${_lumbrisk_build_root}/wine-prefix")
