# Windows installs into one folder, as a program unpacked from a ZIP lives:
# ploxa.exe, the README, the licence, and the manual page rendered as text,
# since Windows has no man(1) to read it with. cpack -G ZIP packs that folder.
find_program(PLOXA_GROFF groff)
if(NOT PLOXA_GROFF)
  message(FATAL_ERROR "groff (Debian package groff-base) renders the manual page for the Windows package")
endif()
set(PLOXA_MANUAL_TEXT ${PROJECT_BINARY_DIR}/ploxa.txt)
# Plain text: no escape sequences or overstriking for a terminal.
add_custom_command(OUTPUT ${PLOXA_MANUAL_TEXT}
  COMMAND ${PLOXA_GROFF} -man -Tutf8 -P-cbou ${PROJECT_SOURCE_DIR}/docs/ploxa.1 > ${PLOXA_MANUAL_TEXT}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/ploxa.1 VERBATIM)
add_custom_target(manual_text ALL DEPENDS ${PLOXA_MANUAL_TEXT})

install(TARGETS ploxa RUNTIME DESTINATION .)
install(FILES README.md LICENSE ${PLOXA_MANUAL_TEXT} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x86_64")
