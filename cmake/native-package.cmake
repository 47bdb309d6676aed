# What the package folder envelo/ holds beside the module and its client
# library, laid out the same in the build tree (python/envelo) as installed:
# the C API's headers and CMake package, where envelo.get_include() and
# get_cmake_dir() find them, and the type stubs. Nothing of the module's code
# ships for other modules: they reach it through the capsule envelo._C_API,
# checked when they are imported.
#
#   envelo/include/envelo/   capi.h, capi.hpp, solclient.h
#   envelo/cmake/            envelo-config.cmake, envelo-config-version.cmake
#   envelo/                  __init__.pyi, py.typed
include(CMakePackageConfigHelpers)

foreach(header include/envelo/capi.h include/envelo/capi.hpp src/solclient/solclient.h)
  get_filename_component(name "${header}" NAME)
  configure_file("${header}" "${ENVELO_PACKAGE_DIR}/include/envelo/${name}" COPYONLY)
endforeach()
configure_file(cmake/envelo-config.cmake.in "${ENVELO_PACKAGE_DIR}/cmake/envelo-config.cmake" @ONLY)
write_basic_package_version_file("${ENVELO_PACKAGE_DIR}/cmake/envelo-config-version.cmake"
  VERSION "${ENVELO_VERSION}" COMPATIBILITY AnyNewerVersion)
foreach(stub __init__.pyi py.typed)
  configure_file("src/envelo/${stub}" "${ENVELO_PACKAGE_DIR}/${stub}" COPYONLY)
endforeach()
install(DIRECTORY "${ENVELO_PACKAGE_DIR}/include" "${ENVELO_PACKAGE_DIR}/cmake" DESTINATION envelo)
install(FILES "${ENVELO_PACKAGE_DIR}/__init__.pyi" "${ENVELO_PACKAGE_DIR}/py.typed" DESTINATION envelo)
