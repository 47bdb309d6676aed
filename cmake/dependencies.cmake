# The libraries every build needs: nlohmann_json (the core's JSON values) and
# spdlog (the core's log records). A missing one stops here with the package
# to install.
find_package(nlohmann_json 3.10 CONFIG QUIET)
if(NOT nlohmann_json_FOUND)
  message(FATAL_ERROR "nlohmann_json was not found: install the Debian package nlohmann-json3-dev (or run scripts/bootstrap.sh)")
endif()
find_package(spdlog CONFIG QUIET)
if(NOT spdlog_FOUND)
  message(FATAL_ERROR "spdlog was not found: install the Debian package libspdlog-dev (or run scripts/bootstrap.sh)")
endif()
# A spdlog built on an external fmt links the shared libfmt; use fmt's
# header-only target instead, so no binary we ship needs libfmt.
get_target_property(ENVELO_SPDLOG_LINKS spdlog::spdlog_header_only INTERFACE_LINK_LIBRARIES)
if(ENVELO_SPDLOG_LINKS)
  list(TRANSFORM ENVELO_SPDLOG_LINKS REPLACE "^fmt::fmt$" "fmt::fmt-header-only")
  set_target_properties(spdlog::spdlog_header_only PROPERTIES INTERFACE_LINK_LIBRARIES "${ENVELO_SPDLOG_LINKS}")
endif()
# A toolchain with a C library of its own (the wheel's, cmake/zig-toolchain.cmake)
# must not see the host's include folder, whose C library headers are newer
# than its target: it gets the header-only libraries through a folder of their own.
if(ENVELO_TOOLCHAIN_LIBC)
  set(ENVELO_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${ENVELO_HOST_HEADERS}")
  foreach(target nlohmann_json::nlohmann_json spdlog::spdlog_header_only fmt::fmt-header-only)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(dir IN LISTS dirs)
      file(GLOB entries "${dir}/nlohmann" "${dir}/spdlog" "${dir}/fmt")
      foreach(entry IN LISTS entries)
        get_filename_component(name "${entry}" NAME)
        file(CREATE_LINK "${entry}" "${ENVELO_HOST_HEADERS}/${name}" SYMBOLIC)
      endforeach()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ENVELO_HOST_HEADERS}")
  endforeach()
endif()
