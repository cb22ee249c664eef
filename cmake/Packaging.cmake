# What the Debian package installs besides the two programs and data/: the desktop entry, the icons,
# the systemd user units (pointing at the installed kesta-cli), the manual page and the bash completion; then CPack's DEB
# settings (`cpack -G DEB` in the build folder gives kesta_<version>_amd64.deb).
include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/contrib/kesta.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/icons/kesta.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/contrib/icons/kesta-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kesta.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/contrib/man/kesta-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion the first time it is completed.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/bash-completion/kesta-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The polkit action under which pkexec runs the update's root step (libexec/kesta, src/app).
install(FILES ${CMAKE_SOURCE_DIR}/contrib/polkit/br.com.kesta.instalar-atualizacao.policy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

# The user units run the packaged program, not a copy in ~/.local/bin.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
file(READ ${CMAKE_SOURCE_DIR}/contrib/systemd/kesta-baixar.service KESTA_UNIT)
string(REPLACE "%h/.local/bin/kesta-cli" "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kesta-cli" KESTA_UNIT "${KESTA_UNIT}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/kesta-baixar.service "${KESTA_UNIT}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/kesta-baixar.service ${CMAKE_SOURCE_DIR}/contrib/systemd/kesta-baixar.timer
        DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kesta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KESTA")
set(CPACK_PACKAGE_CONTACT "KESTA <kesta@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Visualizador de NF-e: baixa, organiza e imprime as NF-e recebidas")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/kesta")
# Libraries the programs link come from dpkg-shlibdeps; what they load at run time is named here:
# the embedded Firebird engine and its character sets, the CA certificates for TLS, Qt's pt-BR texts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "firebird3.0-server-core, firebird3.0-common, ca-certificates, fonts-dejavu-core | fonts-liberation2, qt6-translations-l10n")
# The update's root step runs under the desktop's privilege prompt (pkexec); a keyring keeps passwords.
# No maintainer scripts: installing the package starts, enables or restarts nothing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Visualizador de NF-e para empresas destinatárias
 Baixa da SEFAZ as NF-e emitidas contra a empresa (distribuição DF-e), manifesta o
 destinatário, guarda o XML completo, imprime o DANFE e concilia datas de entrega e
 contabilização. Inclui o programa de janelas (kesta) e a linha de comando (kesta-cli).")
include(CPack)
