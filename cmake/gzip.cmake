# ploxa_gzip(INPUT OUTPUT): OUTPUT is INPUT compressed at build time, as
# Debian compresses manual pages and changelogs: gzip -9n, without a name or
# time in the header, so that the same input always gives the same bytes.
find_program(PLOXA_GZIP gzip REQUIRED)
function(ploxa_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${PLOXA_GZIP} -9n -c ${input} > ${output}
    DEPENDS ${input} VERBATIM)
  get_filename_component(name ${output} NAME)
  string(MAKE_C_IDENTIFIER "gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
