# Install rules, the CMake package, the pkg-config file and CPack.
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelIOStub)

install(TARGETS zelIOStub EXPORT zelIOStubTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/zelIOStub.h include/zelIOStub.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT zelIOStubTargets NAMESPACE zelIOStub::
    DESTINATION ${ZEL_CMAKE_DIR} COMPONENT development)

configure_package_config_file(cmake/zelIOStubConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfig.cmake
    INSTALL_DESTINATION ${ZEL_CMAKE_DIR})
# A minor version adds; only a major version may change the ABI.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfigVersion.cmake
    DESTINATION ${ZEL_CMAKE_DIR} COMPONENT development)

# Relocatable: the prefix is found from where the .pc file lies, so an
# install under any --prefix, or a package, needs no rewriting.
file(RELATIVE_PATH ZEL_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(cmake/zelIOStub.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zelIOStub.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelIOStub.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

set(CPACK_PACKAGE_NAME zelIOStub)
set(CPACK_PACKAGE_VENDOR "zelIOStub developers")
set(CPACK_PACKAGE_CONTACT "zelIOStub developers <zeliostub@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME "windows-${CMAKE_SYSTEM_PROCESSOR}")
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_PACKAGE_NAME libzeliostub1)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
