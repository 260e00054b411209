# What `cmake --install` puts under the prefix: the driver library with its
# public headers and CMake package, both services, the driver-configuration
# template and a systemd unit for each service.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FTBRIDGE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd units are installed: relative to the prefix, or an absolute folder")
set(tarvo_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)

# A static library needs everything it links, private parts included, in the
# export: walk the project's own targets it depends on, whatever the layers
# call them (the EtherCAT master, or the library that stands for none).
function(ftbridge_own_link_closure target out)
  set(found ${${out}})
  get_target_property(type ${target} TYPE)
  set(properties INTERFACE_LINK_LIBRARIES)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND properties LINK_LIBRARIES)
  endif()
  foreach(property ${properties})
    get_target_property(libraries ${target} ${property})
    if(NOT libraries)
      continue()
    endif()
    foreach(library ${libraries})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" library "${library}")
      if(NOT TARGET "${library}")
        continue()
      endif()
      get_target_property(aliased ${library} ALIASED_TARGET)
      if(aliased)
        set(library ${aliased})
      endif()
      get_target_property(imported ${library} IMPORTED)
      if(imported OR library IN_LIST found)
        continue()
      endif()
      list(APPEND found ${library})
      ftbridge_own_link_closure(${library} found)
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(tarvo_export_targets tarvo)
ftbridge_own_link_closure(tarvo tarvo_export_targets)
# Include folders inside the source or build tree serve this build only; an
# installed target must not name them.
foreach(target ${tarvo_export_targets})
  get_target_property(folders ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT folders)
    continue()
  endif()
  set(kept "")
  foreach(folder ${folders})
    string(FIND "${folder}" "${PROJECT_SOURCE_DIR}/" in_source)
    string(FIND "${folder}" "${PROJECT_BINARY_DIR}/" in_build)
    if(in_source EQUAL 0 OR in_build EQUAL 0 OR folder STREQUAL PROJECT_SOURCE_DIR)
      set(folder "$<BUILD_INTERFACE:${folder}>")
    endif()
    list(APPEND kept "${folder}")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${kept}")
endforeach()
install(TARGETS ${tarvo_export_targets} EXPORT tarvoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/driver/include/tarvo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.hpp")
install(EXPORT tarvoTargets NAMESPACE tarvo:: DESTINATION ${tarvo_package_dir})

if(SOEM_INCLUDE_DIR AND SOEM_LIBRARY)
  set(TARVO_ETHERCAT_MASTER "SOEM")
else()
  set(TARVO_ETHERCAT_MASTER "none")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarvoConfig.cmake INSTALL_DESTINATION ${tarvo_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvoConfig.cmake ${PROJECT_BINARY_DIR}/tarvoConfigVersion.cmake
  DESTINATION ${tarvo_package_dir})

# The services, the shipped template, and their units.
set(ftbridge_units "")
foreach(service ftbridge:bridge ftbridge-serial:bridge_serial)
  string(REPLACE ":" ";" service "${service}")
  list(GET service 0 program)
  list(GET service 1 folder)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND ftbridge_units ${PROJECT_SOURCE_DIR}/${folder}/${program}.service.in)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/bridge/tarvo_binary.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ftbridge)

# The units name absolute paths, so they are written when installing, for
# the prefix given then (`cmake --install --prefix` included). An absolute
# unit folder (/etc/systemd/system, say) is taken as it is, whatever the
# prefix, under DESTDIR like the rest; a component of their own lets a
# packager install the units alone.
if(IS_ABSOLUTE "${FTBRIDGE_SYSTEMD_UNIT_DIR}")
  set(ftbridge_unit_dir "${FTBRIDGE_SYSTEMD_UNIT_DIR}")
else()
  set(ftbridge_unit_dir "\${CMAKE_INSTALL_PREFIX}/${FTBRIDGE_SYSTEMD_UNIT_DIR}")
endif()
install(CODE "
  set(FTBRIDGE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(FTBRIDGE_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/ftbridge\")
  foreach(unit ${ftbridge_units})
    get_filename_component(name \"\${unit}\" NAME_WLE)
    set(destination \"\$ENV{DESTDIR}${ftbridge_unit_dir}/\${name}\")
    message(STATUS \"Installing: \${destination}\")
    configure_file(\"\${unit}\" \"\${destination}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${destination}\")
  endforeach()
" COMPONENT systemd_units)
