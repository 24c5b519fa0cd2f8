# `cmake --install`: the zol-tile command, the headers, the libraries, a CMake package (find_package(zol_driver CONFIG)
# gives zol::driver, zol::package, zol::platform, zol::text, zol::runner, zol::runner_main (the
# main that runs the linked checks) and zol::diagnostic, the earlier name of zol::text with
# zol::platform, and zol_add_check_program with zol_link_checks) and pkg-config files.
include(CMakePackageConfigHelpers)

set(ZOL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zol_driver")
set(zol_libraries zol_text zol_runner zol_runner_main zol_platform zol_diagnostic zol_package
    zol_driver)
foreach(target IN LISTS zol_libraries)
  string(REPLACE "zol_" "" export_name "${target}")
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
endforeach()

install(TARGETS ${zol_libraries} EXPORT zol_driverTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(TARGETS zol_tile RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(EXPORT zol_driverTargets NAMESPACE zol:: DESTINATION "${ZOL_CMAKE_DIR}")

configure_package_config_file(cmake/zol_driverConfig.cmake.in
    "${PROJECT_BINARY_DIR}/zol_driverConfig.cmake" INSTALL_DESTINATION "${ZOL_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zol_driverConfigVersion.cmake"
    COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/zol_driverConfig.cmake"
              "${PROJECT_BINARY_DIR}/zol_driverConfigVersion.cmake"
              cmake/ZolChecks.cmake cmake/ZolChecksDiscover.cmake
        DESTINATION "${ZOL_CMAKE_DIR}")

# The files find their prefix from where they are, so an installed tree can move.
file(RELATIVE_PATH ZOL_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ZOL_PC_TO_PREFIX "${ZOL_PC_TO_PREFIX}")
foreach(library IN LISTS zol_libraries)
  configure_file("cmake/pkgconfig/${library}.pc.in" "${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc"
                 @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endforeach()
