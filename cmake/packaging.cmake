# What `cmake --install` puts under the prefix, and the Debian package that CPack makes of it
# (scripts/package). The desktop database and the icon cache are refreshed by the dpkg triggers
# of the packages that own them, and software centres read /usr/share/metainfo themselves, so
# the package needs no maintainer scripts of ours.

include(GNUInstallDirs)
# Installing and packaging take what is built and build nothing themselves: scripts/package
# builds only the launcher, and the package test packages the build it runs in.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The desktop entry's file name is the AppStream id; software centres join the two by it.
set(ORRENTA_APP_ID games.orrenta.OrrentaGames)

install(TARGETS orrenta-games RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Desktop integration: the entry, which also handles orrenta:// links, its icon and the
# metadata that software centres show.
install(FILES desktop/${ORRENTA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES desktop/${ORRENTA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The PNGs are rendered once from the SVG and kept in git, so building needs no renderer:
#   rsvg-convert -w 48 -h 48 desktop/orrenta-games.svg -o desktop/orrenta-games-48.png
set(icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES desktop/orrenta-games.svg DESTINATION ${icons}/scalable/apps)
foreach(size 48 128)
  install(FILES desktop/orrenta-games-${size}.png DESTINATION ${icons}/${size}x${size}/apps
          RENAME orrenta-games.png)
endforeach()
# The 256 pixel icon is also the window's icon (resources.qrc).
install(FILES desktop/orrenta-games.png DESTINATION ${icons}/256x256/apps)
# Debian keeps documentation under the package's name, with the machine-readable terms of
# the launcher and of the code compiled into it.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orrenta-games)
install(FILES desktop/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orrenta-games)

# The manual page (section 6, games) and the changelog go in gzipped. They are compressed when
# configuring, since installing builds nothing; -n leaves name and time out, so the package
# is the same from one build to the next.
foreach(doc orrenta-games.6 changelog)
  set(source ${CMAKE_SOURCE_DIR}/desktop/${doc})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${CMAKE_BINARY_DIR}/${doc}.gz
                  RESULT_VARIABLE gzip_failed)
  if(gzip_failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/orrenta-games.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orrenta-games)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orrenta-games)
set(CPACK_PACKAGE_VENDOR "Orrenta Games")
set(CPACK_PACKAGE_CONTACT "Orrenta Games <support@orrenta.games>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://orrenta.games/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "store and launcher for Orrenta games")
# The summary is the Description's first line; CPack indents this text below it.
set(CPACK_PACKAGE_DESCRIPTION
    "Orrenta Games is the desktop store and launcher of the Orrenta catalogue.
A signed-in user browses the catalogue, buys games that have a price
(approved on PayPal's page in the web browser), installs games file by file
into a private library, keeps them up to date by checking their files before
every start, uninstalls them, and starts them natively or, for Windows
games, through Wine.

The launcher also opens orrenta:// links, which ask it to install, play or
show a game.")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the shared libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Payments open in the browser through xdg-open; Windows games run through Wine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS wine)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Modes as Debian expects them, whatever the umask of whoever builds the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
