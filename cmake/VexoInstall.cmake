# Installs the library for host programs: vexo.h, libvexo.so with its
# version and SONAME, a pkg-config file (vexo.pc) and a CMake package
# (find_package(vexo) gives vexo::vexo). The component "simulator" adds
# vexo-sim, the stand-in CAN adapter library and the sample description
# file, for host developers without drives:
#   cmake --install BUILD --component simulator
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/vexo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vexo EXPORT vexoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified)

set(vexo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vexo)
install(EXPORT vexoTargets NAMESPACE vexo:: DESTINATION ${vexo_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexoConfig.cmake INSTALL_DESTINATION ${vexo_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexoConfig.cmake ${PROJECT_BINARY_DIR}/vexoConfigVersion.cmake
  DESTINATION ${vexo_cmake_dir})

# The prefix relative to the .pc file, so that any install prefix
# (cmake --install --prefix) gives a working file.
file(RELATIVE_PATH VEXO_PC_TO_PREFIX /vexo/${CMAKE_INSTALL_LIBDIR}/pkgconfig /vexo)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexo.pc.in ${PROJECT_BINARY_DIR}/vexo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET vexo-sim AND TARGET slmcp)
  install(TARGETS vexo-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT simulator EXCLUDE_FROM_ALL)
  install(TARGETS slmcp LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT simulator EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/tree.dev DESTINATION ${CMAKE_INSTALL_DATADIR}/vexo
    COMPONENT simulator EXCLUDE_FROM_ALL)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/netns-run ${PROJECT_SOURCE_DIR}/scripts/netns-drive
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vexo COMPONENT simulator EXCLUDE_FROM_ALL)
endif()
