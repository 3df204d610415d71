# The Windows installer, Sortwell-Setup-<version>.exe, made by CPack's NSIS generator (Debian's
# nsis) from the template beside this file: a per-user install with a Start-menu entry and an
# uninstaller. What it holds is what `cmake --install` lays out: bin\ with the programs, the
# MinGW runtime, the libraries, Qt's DLLs and plugins (cmake/windows_runtime.cmake), and
# share\sortwell\ with the configuration template.
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME Sortwell)
set(CPACK_PACKAGE_VENDOR Sortwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "Sortwell-Setup-${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Sortwell)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Sortwell)
set(CPACK_NSIS_PACKAGE_NAME Sortwell)
set(CPACK_NSIS_DISPLAY_NAME Sortwell)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
if(SORTWELL_WIN_ICON)
  set(CPACK_NSIS_MUI_ICON ${SORTWELL_WIN_ICON})
  set(CPACK_NSIS_MUI_UNIICON ${SORTWELL_WIN_ICON})
endif()
set(CPACK_STRIP_FILES ON)
# Our template (NSIS.template.in) replaces CPack's, which installs for all users as administrator.
list(PREPEND CPACK_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
include(CPack)
