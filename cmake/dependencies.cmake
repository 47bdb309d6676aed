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
