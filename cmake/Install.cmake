# What `cmake --install` puts where (GNU layout under CMAKE_INSTALL_PREFIX): the programs, the
# tracer with its header, a CMake package and a pkg-config file for it, man pages, the viewer's
# desktop integration, shell completion, the documentation and the bundled example.
set(VSK_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
set(VSK_DATA_DIR ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME})

foreach(program trace-report trace-viewer trace-convert gen-trace vsktrace-merge)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

if(TARGET vsktrace)
  # Programs that link the installed tracer find its header under the include directory.
  set_target_properties(vsktrace PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                            "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/tools/vsktrace>")
  set_target_properties(vsktrace PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                            PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/tools/vsktrace/vsktrace.h)
  install(TARGETS vsktrace EXPORT vsktraceTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs
          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT programs
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  include(CMakePackageConfigHelpers)
  set(VSK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vsktrace)
  install(EXPORT vsktraceTargets NAMESPACE vsktrace:: DESTINATION ${VSK_CMAKE_DIR} COMPONENT programs)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vsktraceConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/vsktraceConfig.cmake INSTALL_DESTINATION ${VSK_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/vsktraceConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/vsktraceConfig.cmake ${PROJECT_BINARY_DIR}/vsktraceConfigVersion.cmake
          DESTINATION ${VSK_CMAKE_DIR} COMPONENT programs)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vsktrace.pc.in ${PROJECT_BINARY_DIR}/vsktrace.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vsktrace.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT programs)
endif()

file(GLOB VSK_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/man/*.1)
install(FILES ${VSK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

if(TARGET trace-viewer)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/trace-viewer.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/trace-viewer.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/veskor-trace.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT programs)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.veskor.TraceViewer.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT programs)
endif()

file(GLOB VSK_COMPLETIONS ${PROJECT_SOURCE_DIR}/packaging/completion/*)
install(FILES ${VSK_COMPLETIONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT programs)

file(GLOB VSK_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png ${PROJECT_SOURCE_DIR}/docs/*.json)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${VSK_DOCS} DESTINATION ${VSK_DOC_DIR} COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/demo.vsk ${PROJECT_SOURCE_DIR}/examples/demo.fdb
        DESTINATION ${VSK_DATA_DIR}/examples COMPONENT programs)
