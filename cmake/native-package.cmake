# The native interface, installed with a wheel into its data folder (the
# environment's prefix): the headers, the static libraries the module is built
# from and the CMake package config that gives envelo::envelo. See
# envelo-config.cmake.in for what a consumer gets.
#
#   <prefix>/include/envelo/          pyenvelo.hpp, envelo.hpp, map2dict.hpp, solclient.h,
#                                     the project headers they include, nlohmann/
#   <prefix>/lib/envelo/              libenvelo_python.a, libenvelo_core.a
#   <prefix>/lib/cmake/envelo/        envelo-config.cmake, envelo-config-version.cmake
include(CMakePackageConfigHelpers)

set(ENVELO_NATIVE_PREFIX "${SKBUILD_DATA_DIR}")

# The interface headers and, transitively, every project header they include.
set(ENVELO_NATIVE_HEADERS
  src/python/pyenvelo.hpp src/core/envelo.hpp src/map2dict/map2dict.hpp src/solclient/solclient.h)
set(ENVELO_HEADER_DIRS src/python src/core src/map2dict src/solclient)
set(pending ${ENVELO_NATIVE_HEADERS})
set(ENVELO_NATIVE_HEADERS "")
while(pending)
  list(POP_FRONT pending header)
  list(APPEND ENVELO_NATIVE_HEADERS "${CMAKE_CURRENT_SOURCE_DIR}/${header}")
  file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/${header}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
    foreach(dir IN LISTS ENVELO_HEADER_DIRS)
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name}")
        if(NOT "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name}" IN_LIST ENVELO_NATIVE_HEADERS)
          list(APPEND pending "${dir}/${name}")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endwhile()
list(REMOVE_DUPLICATES ENVELO_NATIVE_HEADERS)
install(FILES ${ENVELO_NATIVE_HEADERS} DESTINATION "${ENVELO_NATIVE_PREFIX}/include/envelo")

# envelo.hpp's JSON type is nlohmann_json's: ship the headers it was built with.
get_target_property(ENVELO_JSON_INCLUDES nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS ENVELO_JSON_INCLUDES)
  if(EXISTS "${dir}/nlohmann/json.hpp")
    install(DIRECTORY "${dir}/nlohmann" DESTINATION "${ENVELO_NATIVE_PREFIX}/include/envelo")
    break()
  endif()
endforeach()

install(TARGETS envelo_python envelo_core ARCHIVE DESTINATION "${ENVELO_NATIVE_PREFIX}/lib/envelo")

set(ENVELO_PYTHON_MINOR "${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")
configure_file(cmake/envelo-config.cmake.in envelo-config.cmake @ONLY)
write_basic_package_version_file(envelo-config-version.cmake
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/envelo-config.cmake" "${CMAKE_CURRENT_BINARY_DIR}/envelo-config-version.cmake"
        DESTINATION "${ENVELO_NATIVE_PREFIX}/lib/cmake/envelo")
