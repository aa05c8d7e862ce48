# SPDX-License-Identifier: AGPL-3.0-or-later
# Debian packages from this build (scripts/package runs cpack):
#   orra-quelto-plugins  VST3 in /usr/lib/vst3, LV2 in /usr/lib/lv2, the Standalone app as /usr/bin/orra-quelto
#   orra-quelto-relay    /usr/bin/orra-quelto-relay, its systemd unit, /etc/orra-quelto/relay.toml, its man page
# Install rules exist only where the plug-in formats are built (Linux, no sanitizer).

include(GNUInstallDirs)

set(orra_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(orra_package_staging "${PROJECT_BINARY_DIR}/packaging")
get_target_property(orra_vst3_bundle OrraQuelto_VST3 JUCE_PLUGIN_ARTEFACT_FILE)
# The plug-ins' binaries, inside their bundles, as installed (stripped below).
set(orra_vst3_binary "lib/vst3/Orra Quelto.vst3/Contents/x86_64-linux/Orra Quelto.so")
set(orra_lv2_binary "lib/lv2/Orra Quelto.lv2/libOrra Quelto.so")

# Each package's copyright and changelog, as Debian Policy puts them
# (/usr/share/doc/<package>/), the changelog compressed reproducibly.
# The packages' version: the project's, with the revision of its packaging.
set(orra_package_revision 1)
string(TIMESTAMP orra_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component plugins relay)
    set(package orra-quelto-${component})
    set(doc_dir "${orra_package_staging}/${package}")
    file(MAKE_DIRECTORY "${doc_dir}")
    file(WRITE "${doc_dir}/changelog.Debian"
        "${package} (${PROJECT_VERSION}-${orra_package_revision}) unstable; urgency=medium\n\n"
        "  * Built from the Orra Quelto sources.\n\n"
        " -- Orra Vintel <support@orravintel.example>  ${orra_changelog_date}\n")
    execute_process(COMMAND gzip -9nf "${doc_dir}/changelog.Debian" RESULT_VARIABLE gzip_result)
    if(NOT gzip_result EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${doc_dir}/changelog.Debian")
    endif()
    install(FILES "${orra_packaging_dir}/copyright" "${doc_dir}/changelog.Debian.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
endforeach()

# The plug-ins.
install(DIRECTORY "${orra_vst3_bundle}" DESTINATION lib/vst3 COMPONENT plugins USE_SOURCE_PERMISSIONS)
install(DIRECTORY "$<TARGET_FILE_DIR:OrraQuelto_LV2>" DESTINATION lib/lv2 COMPONENT plugins USE_SOURCE_PERMISSIONS)
install(PROGRAMS "$<TARGET_FILE:OrraQuelto_Standalone>" DESTINATION "${CMAKE_INSTALL_BINDIR}" RENAME orra-quelto
        COMPONENT plugins)
install(FILES "${orra_packaging_dir}/plugins/orra-quelto.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
        COMPONENT plugins)
configure_file("${orra_packaging_dir}/plugins/orra-quelto.1" "${orra_package_staging}/orra-quelto.1" COPYONLY)
execute_process(COMMAND gzip -9nf "${orra_package_staging}/orra-quelto.1" RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${orra_package_staging}/orra-quelto.1")
endif()
install(FILES "${orra_package_staging}/orra-quelto.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT plugins)
# Debug information stays in the build; the packages get stripped binaries.
install(CODE "
    foreach(binary [[${orra_vst3_binary}]] [[${orra_lv2_binary}]] bin/orra-quelto)
        execute_process(COMMAND strip --strip-unneeded --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${binary}\" RESULT_VARIABLE stripped)
        if(NOT stripped EQUAL 0)
            message(FATAL_ERROR \"cannot strip \${binary}\")
        endif()
    endforeach()" COMPONENT plugins)

# The relay, its man page from its --help, its unit and its settings.
set(orra_relay_man "${orra_package_staging}/orra-quelto-relay.1")
add_custom_command(
    OUTPUT "${orra_relay_man}.gz"
    COMMAND help2man --no-info --section=1 --version-string=${PROJECT_VERSION}
            "--name=fans Orra Quelto live streams out to listeners' browsers"
            --include=${orra_packaging_dir}/relay/orra-quelto-relay.h2m
            --output=${orra_relay_man} $<TARGET_FILE:orra-quelto-relay>
    COMMAND gzip -9nf "${orra_relay_man}"
    DEPENDS orra-quelto-relay "${orra_packaging_dir}/relay/orra-quelto-relay.h2m"
    COMMENT "Writing the relay's man page from its --help"
    VERBATIM)
add_custom_target(orra_relay_man ALL DEPENDS "${orra_relay_man}.gz")
install(TARGETS orra-quelto-relay RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT relay)
install(FILES "${orra_relay_man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT relay)
install(FILES "${orra_packaging_dir}/relay/orra-quelto-relay.service" DESTINATION /lib/systemd/system COMPONENT relay)
install(FILES "${orra_packaging_dir}/relay/relay.toml" DESTINATION /etc/orra-quelto COMPONENT relay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orra-quelto)
set(CPACK_PACKAGE_VENDOR "Orra Vintel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${orra_package_revision})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL plugins relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orra Vintel <support@orravintel.example>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orravintel.example")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_PLUGINS_PACKAGE_NAME orra-quelto-plugins)
set(CPACK_COMPONENT_PLUGINS_DESCRIPTION "live-stream a DAW track to listeners' browsers (VST3, LV2, standalone)\n\
Orra Quelto is an audio effect that passes a track or bus through unchanged\n\
and sends it, live, to a relay server, from which listeners hear it in their\n\
web browsers through a link. This package holds the VST3 plug-in\n\
(/usr/lib/vst3), the LV2 plug-in (/usr/lib/lv2) and the standalone\n\
application (orra-quelto).")
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME orra-quelto-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
# deb-systemd-helper and deb-systemd-invoke for the maintainer scripts; kill for the unit's reload.
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), procps")
set(CPACK_COMPONENT_RELAY_DESCRIPTION "relay server for Orra Quelto live streams\n\
The relay receives the stream packets the Orra Quelto plug-in sends by UDP\n\
and fans them out to listeners: it serves the listening page and its\n\
WebSocket (optionally over TLS), with compressed quality tiers, limits\n\
against abuse, Prometheus metrics on a private admin port, and optional\n\
clustering of several relays through NATS. It runs as a hardened systemd\n\
service configured in /etc/orra-quelto/relay.toml.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    "${orra_packaging_dir}/relay/conffiles;${orra_packaging_dir}/relay/postinst;${orra_packaging_dir}/relay/prerm;${orra_packaging_dir}/relay/postrm")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
