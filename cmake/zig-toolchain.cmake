# The wheel's toolchain: zig's clang from the package index (the ziglang
# wheel), with libc++ linked in and the headers and stubs of an old glibc, so
# that the wheel installs on Linux distributions as old as ENVELO_GLIBC. It
# needs nothing from the system but the interpreter that carries ziglang.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DPython_EXECUTABLE=...
# The C++ runtime's symbols stay hidden (the module and the client library
# export only their version scripts' names). Unwinding goes through the
# system's libgcc_s, as glibc's own thread exit does, so that one unwinder
# walks every frame.
# It builds for the machine it runs on, so CMake is not told of a cross
# build: the interpreter that builds is the one the module is for.
set(ENVELO_GLIBC "2.17" CACHE STRING "The oldest glibc the zig-built binaries run on")
set(ENVELO_ZIG_TARGET "x86_64-linux-gnu.${ENVELO_GLIBC}")

# The zig binary inside the ziglang package of the interpreter that builds.
if(NOT ENVELO_ZIG)
  set(_envelo_python "${Python_EXECUTABLE}")
  if(NOT _envelo_python)
    set(_envelo_python "$ENV{ENVELO_ZIG_PYTHON}")
  endif()
  if(NOT _envelo_python)
    find_program(_envelo_python NAMES python3.13 python3 REQUIRED)
  endif()
  execute_process(
    COMMAND "${_envelo_python}" -c "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
    OUTPUT_VARIABLE ENVELO_ZIG OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _envelo_found)
  if(NOT _envelo_found EQUAL 0 OR NOT EXISTS "${ENVELO_ZIG}")
    message(FATAL_ERROR "zig-toolchain: ${_envelo_python} has no ziglang package (pip install -r requirements-wheel.txt)")
  endif()
  set(ENVELO_ZIG "${ENVELO_ZIG}" CACHE FILEPATH "zig from the ziglang package")
endif()
# try_compile's projects read the toolchain file again: hand them zig too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ENVELO_ZIG ENVELO_GLIBC)
# Its C library is the target's, never the host's (cmake/dependencies.cmake).
set(ENVELO_TOOLCHAIN_LIBC "glibc ${ENVELO_GLIBC}")

# CMake wants one executable a compiler: a wrapper for each of zig's drivers.
set(_envelo_wrappers "${CMAKE_BINARY_DIR}/zig-toolchain")
foreach(_envelo_tool cc c++ ar ranlib)
  file(CONFIGURE OUTPUT "${_envelo_wrappers}/zig-${_envelo_tool}"
       CONTENT "#!/bin/sh\nexec \"${ENVELO_ZIG}\" ${_envelo_tool} \"$@\"\n")
  file(CHMOD "${_envelo_wrappers}/zig-${_envelo_tool}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${_envelo_wrappers}/zig-cc")
set(CMAKE_CXX_COMPILER "${_envelo_wrappers}/zig-c++")
set(CMAKE_C_COMPILER_TARGET "${ENVELO_ZIG_TARGET}")
set(CMAKE_CXX_COMPILER_TARGET "${ENVELO_ZIG_TARGET}")
set(CMAKE_AR "${_envelo_wrappers}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${_envelo_wrappers}/zig-ranlib" CACHE FILEPATH "" FORCE)

# The system's libgcc_s (in every glibc system and every manylinux policy)
# unwinds: glibc's thread exit unwinds through it, and the personality
# routine of our frames must read its frames with it, not with a second
# unwinder linked in.
execute_process(COMMAND gcc -print-file-name=libgcc_s.so.1
                OUTPUT_VARIABLE ENVELO_LIBGCC_S OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${ENVELO_LIBGCC_S}" OR NOT EXISTS "${ENVELO_LIBGCC_S}")
  set(ENVELO_LIBGCC_S /lib/x86_64-linux-gnu/libgcc_s.so.1)
endif()
# Shared objects only: the host's libgcc_s binds symbols of a newer glibc,
# which an executable linked against old stubs refuses (CMake's checks build
# executables); nothing built with this toolchain ships one.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ENVELO_LIBGCC_S}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ENVELO_LIBGCC_S}")

# The host's packages (nlohmann_json, spdlog, fmt: header-only, in the
# host's multiarch folders) and programs are found as usual.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
