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

# A Bazel repository for the installed package, in DATADIR/zol_driver/bazel: the libraries as
# //text, //platform, //package, //driver, //runner and //runner:main (the labels of the source
# tree), and zol_check_test in //bazel:checks.bzl. Its include and lib are links to the prefix's
# own, relative, so that the installed tree can move.
set(ZOL_BAZEL_DIR "${CMAKE_INSTALL_DATADIR}/zol_driver/bazel")
set(bazel "${PROJECT_BINARY_DIR}/bazel")
set(zol_bazel_text_deps "")
set(zol_bazel_platform_deps ":text")
set(zol_bazel_package_deps ":platform" ":text")
set(zol_bazel_driver_deps ":package" ":platform" ":text")
set(zol_bazel_runner_deps ":text")
set(build "# The installed libraries (cmake/install.cmake).\n")
foreach(library IN ITEMS text platform package driver runner)
  get_target_property(header_dirs zol_${library} HEADER_DIRS)
  get_target_property(headers zol_${library} HEADER_SET)
  set(hdrs "")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH header "${header_dirs}" "${header}")
    string(APPEND hdrs "        \"include/${header}\",\n")
  endforeach()
  set(deps "        \":${library}_archive\",\n")
  foreach(dep IN LISTS zol_bazel_${library}_deps)
    string(APPEND deps "        \"${dep}\",\n")
  endforeach()
  set(linkopts "")
  if(library STREQUAL "runner")
    set(linkopts "    linkopts = [\"-pthread\"],\n")
  endif()
  string(APPEND build
      "\ncc_import(\n    name = \"${library}_archive\",\n"
      "    static_library = \"lib/libzol_${library}.a\",\n)\n"
      "\ncc_library(\n    name = \"${library}\",\n    hdrs = [\n${hdrs}    ],\n"
      "    strip_include_prefix = \"include\",\n${linkopts}"
      "    visibility = [\"//visibility:public\"],\n    deps = [\n${deps}    ],\n)\n")
  file(WRITE "${bazel}/${library}/BUILD.bazel"
       "alias(\n    name = \"${library}\",\n    actual = \"//:${library}\",\n"
       "    visibility = [\"//visibility:public\"],\n)\n")
endforeach()
# The main of the linked checks, always linked whole into the program (see runner/BUILD.bazel),
# and before the runner's archive, whose functions it calls.
string(APPEND build
    "\ncc_import(\n    name = \"runner_main_archive\",\n    alwayslink = True,\n"
    "    static_library = \"lib/libzol_runner_main.a\",\n)\n"
    "\ncc_library(\n    name = \"runner_main\",\n    linkstatic = True,\n"
    "    visibility = [\"//visibility:public\"],\n"
    "    deps = [\n        \":runner_main_archive\",\n        \":runner\",\n    ],\n)\n")
file(APPEND "${bazel}/runner/BUILD.bazel"
     "\nalias(\n    name = \"main\",\n    actual = \"//:runner_main\",\n"
     "    visibility = [\"//visibility:public\"],\n)\n")
file(WRITE "${bazel}/BUILD.bazel" "${build}")
file(WRITE "${bazel}/WORKSPACE" "workspace(name = \"zol_driver\")\n")
foreach(library IN ITEMS text platform package driver runner)
  install(FILES "${bazel}/${library}/BUILD.bazel" DESTINATION "${ZOL_BAZEL_DIR}/${library}")
endforeach()
install(FILES "${bazel}/BUILD.bazel" "${bazel}/WORKSPACE" DESTINATION "${ZOL_BAZEL_DIR}")
install(FILES bazel/BUILD.bazel bazel/checks.bzl DESTINATION "${ZOL_BAZEL_DIR}/bazel")
install(PROGRAMS bazel/premature_exit_check.sh DESTINATION "${ZOL_BAZEL_DIR}/bazel")
file(RELATIVE_PATH bazel_to_include "/${ZOL_BAZEL_DIR}" "/${CMAKE_INSTALL_INCLUDEDIR}")
file(RELATIVE_PATH bazel_to_lib "/${ZOL_BAZEL_DIR}" "/${CMAKE_INSTALL_LIBDIR}")
install(CODE "
  set(repository \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZOL_BAZEL_DIR}\")
  file(CREATE_LINK \"${bazel_to_include}\" \"\${repository}/include\" SYMBOLIC)
  file(CREATE_LINK \"${bazel_to_lib}\" \"\${repository}/lib\" SYMBOLIC)
")
