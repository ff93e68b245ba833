# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder, or scripts/package.sh).
#
# The installed launcher is started through the kel-vevide script: the
# launcher reads kel_portal.ini and keeps its games in its working folder, so
# the script runs it in the player's data folder. The demo client is not
# installed; a real client comes with each game's download.

include(GNUInstallDirs)

set(KEL_APP_ID org.kelvevide.KelVevide)
set(KEL_PACKAGE_NAME kel-vevide)
set(KEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS kel_portal kel_publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kel_serve)
    install(TARGETS kel_serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(PROGRAMS ${KEL_PACKAGING_DIR}/kel-vevide DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${KEL_PACKAGING_DIR}/${KEL_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The day of the release that project() names; the software centres show it.
set(KEL_RELEASE_DATE 2026-12-17)
configure_file(${KEL_PACKAGING_DIR}/${KEL_APP_ID}.metainfo.xml
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/${KEL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/${KEL_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon sizes are made from resources/kel_portal.png and committed, so the
# build needs no image tools. To make them again:
#   for s in 16 24 32 48 64 128 256; do convert resources/kel_portal.png \
#     -resize ${s}x${s} -depth 8 -strip PNG32:packaging/icons/kel-vevide-$s.png; done
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${KEL_PACKAGING_DIR}/icons/kel-vevide-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME kel-vevide.png)
endforeach()

# The default kel_portal.ini goes to /etc for a system install (prefix /usr,
# as the package has it) and to the prefix's etc/ otherwise, as
# GNUInstallDirs does. The choice is made when installing, since CPack
# installs with its own prefix.
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(kel_sysconf_dir /etc/${KEL_PACKAGE_NAME})
    else()
        set(kel_sysconf_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/${KEL_PACKAGE_NAME}\")
    endif()
    file(INSTALL DESTINATION \"\${kel_sysconf_dir}\" TYPE FILE
        FILES \"${KEL_PACKAGING_DIR}/kel_portal.ini\")
")

# Debian wants a copyright file and a compressed changelog in the package's
# doc folder, and compressed manual pages; gzip -n keeps the package
# reproducible. kel_portal's page is a link to the one page of both.
install(FILES ${KEL_PACKAGING_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KEL_PACKAGE_NAME})
find_program(KEL_GZIP gzip)
if(KEL_GZIP)
    set(kel_gzipped)
    foreach(file changelog kel-vevide.1 kel_portal.1 kel_publish.1 kel_serve.1)
        set(gzipped ${CMAKE_CURRENT_BINARY_DIR}/packaging/${file}.gz)
        add_custom_command(OUTPUT ${gzipped}
            COMMAND ${KEL_GZIP} -9 -n -c ${KEL_PACKAGING_DIR}/${file} > ${gzipped}
            DEPENDS ${KEL_PACKAGING_DIR}/${file}
            VERBATIM)
        list(APPEND kel_gzipped ${gzipped})
    endforeach()
    add_custom_target(kel_packaging_gzip ALL DEPENDS ${kel_gzipped})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KEL_PACKAGE_NAME})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/kel-vevide.1.gz
        ${CMAKE_CURRENT_BINARY_DIR}/packaging/kel_portal.1.gz
        ${CMAKE_CURRENT_BINARY_DIR}/packaging/kel_publish.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(TARGET kel_serve)
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/kel_serve.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endif()

# The Debian package.
set(CPACK_PACKAGE_NAME ${KEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "K/E/L Vevide developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher that downloads, repairs and starts games")
# The package installs into /usr whatever prefix the build folder was
# configured with. It installs with DESTDIR, so the install runs with the
# prefix /usr itself and the default settings go to /etc (see above).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_NAME ${KEL_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "" CACHE STRING "Debian revision appended to the package version")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "K/E/L Vevide maintainers <maintainers@kelvevide.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this, indents the lines and marks the empty
# ones as Debian's paragraph breaks.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "K/E/L Vevide fetches a game library from its publisher's web server and
shows the games as tiles, installed and available. It downloads a game,
checks every file against the digest the server publishes and fetches only
what is missing or differs, starts the game, and uninstalls it.

Games and settings live in the player's data folder
(~/.local/share/kel-vevide); /etc/kel-vevide/kel_portal.ini names the
server new players start with.

The package also holds kel_publish, which turns a content folder into the
static tree the launcher downloads from, and kel_serve, a small HTTP server
for such a tree.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its SQLite driver as a plug-in, so the library scan does not see
# it; every database the launcher reads goes through it. The Wayland
# platform plug-in lets the launcher run natively in a Wayland session (the
# X11 one comes with Qt's GUI library).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg keeps a player's or publisher's edit of these across upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KEL_PACKAGING_DIR}/conffiles)
include(CPack)
