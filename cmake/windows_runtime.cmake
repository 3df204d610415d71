# The DLLs a Windows build's programs load, placed beside them in the build tree (so tests run
# under Wine without a search path) and installed beside them: the MinGW runtime, the libraries
# of the prefix (SORTWELL_WIN64_PREFIX) and, with the GUI, Qt's libraries and plugins as
# windeployqt lays them out.
set(SORTWELL_WIN_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    find_file(found_${dll} ${dll} PATHS /usr/${SORTWELL_MINGW_TRIPLE}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    set(found "${found_${dll}}")
  endif()
  if(NOT EXISTS "${found}")
    message(FATAL_ERROR "MinGW runtime ${dll} not found")
  endif()
  list(APPEND SORTWELL_WIN_DLLS "${found}")
endforeach()

# Third-party libraries; Qt's only in a build with the GUI.
file(GLOB prefix_dlls "${SORTWELL_WIN64_PREFIX}/bin/*.dll")
if(NOT SORTWELL_BUILD_GUI)
  list(FILTER prefix_dlls EXCLUDE REGEX "/Qt6[^/]*\\.dll$")
endif()
list(APPEND SORTWELL_WIN_DLLS ${prefix_dlls})

file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
file(COPY ${SORTWELL_WIN_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${SORTWELL_WIN_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})

if(SORTWELL_BUILD_GUI)
  # The platform plugin is required; the style plugin gives the native Windows look.
  set(qt_plugins "${SORTWELL_WIN64_PREFIX}/plugins")
  foreach(plugin platforms/qwindows.dll styles/qwindowsvistastyle.dll)
    if(EXISTS "${qt_plugins}/${plugin}")
      get_filename_component(folder ${plugin} DIRECTORY)
      file(COPY "${qt_plugins}/${plugin}" DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${folder})
      install(FILES "${qt_plugins}/${plugin}" DESTINATION ${CMAKE_INSTALL_BINDIR}/${folder})
    elseif(plugin MATCHES "qwindows\\.dll$")
      message(FATAL_ERROR "Qt's Windows platform plugin is missing: ${qt_plugins}/${plugin}")
    endif()
  endforeach()
  # The widget tests draw off screen; that plugin stays in the build tree, out of the installer.
  if(EXISTS "${qt_plugins}/platforms/qoffscreen.dll")
    file(COPY "${qt_plugins}/platforms/qoffscreen.dll" DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/platforms)
  endif()
endif()
