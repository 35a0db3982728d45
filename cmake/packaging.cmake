# Installing and packaging kestrio-studio on each system. The program loads qml/ and resource/ from
# beside its executable, so every layout below keeps them there.
include(GNUInstallDirs)

set(KESTRIO_APP_ID com.kestrio.Studio)

if(APPLE)
  # An application bundle: the executable, its QML and icon in Contents/MacOS, the .icns made from
  # the PNG by the system's own tools.
  set(ICONSET ${CMAKE_CURRENT_BINARY_DIR}/app.iconset)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/app.icns
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ICONSET}
    COMMAND sips -z 256 256 ${CMAKE_CURRENT_SOURCE_DIR}/resource/img/app.png --out ${ICONSET}/icon_256x256.png
    COMMAND sips -z 128 128 ${CMAKE_CURRENT_SOURCE_DIR}/resource/img/app.png --out ${ICONSET}/icon_128x128.png
    COMMAND sips -z 32 32 ${CMAKE_CURRENT_SOURCE_DIR}/resource/img/app.png --out ${ICONSET}/icon_32x32.png
    COMMAND sips -z 16 16 ${CMAKE_CURRENT_SOURCE_DIR}/resource/img/app.png --out ${ICONSET}/icon_16x16.png
    COMMAND iconutil -c icns ${ICONSET} -o ${CMAKE_CURRENT_BINARY_DIR}/app.icns
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/resource/img/app.png)
  target_sources(kestrio-studio PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/app.icns)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/app.icns PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(kestrio-studio PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME "Kestrio Studio"
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/packaging/macos/Info.plist.in
    MACOSX_BUNDLE_GUI_IDENTIFIER ${KESTRIO_APP_ID}
    MACOSX_BUNDLE_ICON_FILE app.icns
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})
  install(TARGETS kestrio-studio BUNDLE DESTINATION .)
  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_DMG_VOLUME_NAME "Kestrio Studio")
elseif(WIN32)
  # kestrio-studio.exe with its icon, QML and resources in one folder; an NSIS installer with a
  # Start menu entry. windeployqt (docs/platforms.md) adds Qt's DLLs and plug-ins beside it.
  target_sources(kestrio-studio PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/app.rc)
  set_target_properties(kestrio-studio PROPERTIES WIN32_EXECUTABLE TRUE)
  install(TARGETS kestrio-studio RUNTIME DESTINATION .)
  install(DIRECTORY qml resource DESTINATION .)
  set(CPACK_GENERATOR NSIS)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Kestrio Studio")
  set(CPACK_NSIS_DISPLAY_NAME "Kestrio Studio")
  set(CPACK_NSIS_PACKAGE_NAME "Kestrio Studio")
  set(CPACK_NSIS_MUI_ICON ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/app.ico)
  set(CPACK_NSIS_INSTALLED_ICON_NAME kestrio-studio.exe)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_PACKAGE_EXECUTABLES kestrio-studio "Kestrio Studio")
else()
  # Linux: the program and its files in lib/kestrio-studio, a link on the PATH, and the desktop entry,
  # icon and AppStream metadata where desktops and software centres look for them.
  set(APP_DIR ${CMAKE_INSTALL_LIBDIR}/kestrio-studio)
  install(TARGETS kestrio-studio RUNTIME DESTINATION ${APP_DIR})
  install(DIRECTORY qml resource DESTINATION ${APP_DIR})
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK ../${APP_DIR}/kestrio-studio \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrio-studio\" SYMBOLIC)
  ")
  install(FILES packaging/linux/${KESTRIO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES resource/img/app.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
          RENAME ${KESTRIO_APP_ID}.png)
  configure_file(packaging/linux/${KESTRIO_APP_ID}.metainfo.xml ${CMAKE_CURRENT_BINARY_DIR}/${KESTRIO_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${KESTRIO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME kestrio-studio)
set(CPACK_PACKAGE_VENDOR Kestrio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Install and update Kestrio's VST3 plug-ins and their data packs")
set(CPACK_PACKAGE_CONTACT "Kestrio <support@kestrio.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://www.kestrio.com/)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Libraries from the linked ones; the QML modules and the platform plug-ins the window loads at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The network, archive and hashing libraries are loaded when first used, so they are named too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qt6-qpa-plugins")
foreach(package IN LISTS KESTRIO_LOADED_LIBRARY_PACKAGES)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${package}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
include(CPack)
