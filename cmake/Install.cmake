# What `cmake --install` puts into the prefix for a host's build: the shared
# library (versioned SONAME), the static archive, the public headers, a
# pkg-config file and a CMake package (find_package(vexo_iot), targets
# vexo::vexo_iot and vexo::vexo_iot_static).
include(CMakePackageConfigHelpers)

set(VEXO_PUBLIC_HEADERS "")
foreach(dir ${VEXO_INCLUDE_DIRS})
  file(GLOB hdrs CONFIGURE_DEPENDS ${dir}/*.h)
  list(APPEND VEXO_PUBLIC_HEADERS ${hdrs})
endforeach()
install(FILES ${VEXO_PUBLIC_HEADERS} DESTINATION ${VEXO_INSTALL_INCLUDEDIR})

set_target_properties(vexo_iot PROPERTIES EXPORT_NAME vexo_iot)
set_target_properties(vexo_iot_static PROPERTIES EXPORT_NAME vexo_iot_static)
install(TARGETS vexo_iot vexo_iot_static EXPORT vexo_iotTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(VEXO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexo_iot)
install(EXPORT vexo_iotTargets NAMESPACE vexo:: DESTINATION ${VEXO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexo_iotConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/vexo_iotConfig.cmake INSTALL_DESTINATION ${VEXO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vexo_iotConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vexo_iotConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vexo_iotConfigVersion.cmake
        DESTINATION ${VEXO_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so a staged
# install (DESTDIR, --prefix) works unchanged. The public headers include
# cJSON's; the archive needs every dependency and the C++ runtime.
get_filename_component(VEXO_COAP_PC ${COAP_LIBRARY} NAME_WE)
string(REGEX REPLACE "^lib" "" VEXO_COAP_PC ${VEXO_COAP_PC})
file(RELATIVE_PATH VEXO_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" VEXO_PC_TO_PREFIX ${VEXO_PC_TO_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexo_iot.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vexo_iot.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vexo_iot.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
