# The project's version, kept in pyproject.toml alone. scikit-build-core hands
# it in; plain CMake builds (make test-cpp, sanitize, bench, fuzz) read it
# there. Sets ENVELO_VERSION (as written, for the module's __version__) and
# ENVELO_RELEASE (its release numbers, which project() takes).
if(DEFINED SKBUILD_PROJECT_VERSION_FULL)
  set(ENVELO_VERSION "${SKBUILD_PROJECT_VERSION_FULL}")
else()
  cmake_path(SET _envelo_pyproject NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml")
  file(READ "${_envelo_pyproject}" _envelo_pyproject_text)
  if(_envelo_pyproject_text MATCHES "\nversion = \"([^\"\n]+)\"")
    set(ENVELO_VERSION "${CMAKE_MATCH_1}")
  endif()
  # A new version reconfigures the build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_envelo_pyproject}")
endif()
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" ENVELO_RELEASE "${ENVELO_VERSION}")
if(NOT ENVELO_RELEASE)
  message(FATAL_ERROR "no version found in pyproject.toml: [project] needs a line version = \"X.Y.Z\"")
endif()
