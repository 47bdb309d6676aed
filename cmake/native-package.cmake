# The C API's package: its headers and CMake package config in a folder
# envelo-native/ beside the module, laid out the same in the build tree
# (python/) as installed, where envelo.get_include() and get_cmake_dir() find
# them. Nothing of the module's code ships for other modules: they reach it
# through the capsule envelo._C_API, checked when they are imported.
#
#   envelo-native/include/envelo/   capi.h, capi.hpp, solclient.h
#   envelo-native/cmake/            envelo-config.cmake, envelo-config-version.cmake
include(CMakePackageConfigHelpers)

set(ENVELO_NATIVE_DIR "${CMAKE_BINARY_DIR}/python/envelo-native")
foreach(header include/envelo/capi.h include/envelo/capi.hpp src/solclient/solclient.h)
  get_filename_component(name "${header}" NAME)
  configure_file("${header}" "${ENVELO_NATIVE_DIR}/include/envelo/${name}" COPYONLY)
endforeach()
configure_file(cmake/envelo-config.cmake.in "${ENVELO_NATIVE_DIR}/cmake/envelo-config.cmake" @ONLY)
write_basic_package_version_file("${ENVELO_NATIVE_DIR}/cmake/envelo-config-version.cmake"
  VERSION "${ENVELO_VERSION}" COMPATIBILITY AnyNewerVersion)
install(DIRECTORY "${ENVELO_NATIVE_DIR}" DESTINATION .)
