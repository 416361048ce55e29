# The ploxa builds the behaviour tests run through on a CPU, named by its
# CMAKE_SYSTEM_PROCESSOR: always the byte-at-a-time build ("scalar"), a build
# fixed to each vector kernel of the CPU family, and the installed program
# ("best"), which runs the fastest kernel the CPU has. Where the program has
# no vector kernel it is the byte path itself, so it is the one engine run:
# the same code twice proves nothing. Whether a CPU has a kernel is known
# only when the tests run, which skip the builds it cannot run and say so.
function(ploxa_engines processor out)
  string(TOLOWER "${processor}" cpu)
  if(cpu MATCHES "^(x86_64|amd64|x64)$")
    set(${out} scalar sse2 avx2 avx512 best PARENT_SCOPE)
  elseif(cpu MATCHES "^(aarch64|arm64)$")
    set(${out} scalar best PARENT_SCOPE)
  else()
    set(${out} best PARENT_SCOPE)
  endif()
endfunction()

# The program name of an engine's build.
function(ploxa_engine_program engine out)
  if(engine STREQUAL best)
    set(${out} ploxa PARENT_SCOPE)
  else()
    set(${out} ploxa_${engine} PARENT_SCOPE)
  endif()
endfunction()

# The value of `engine` in the program that a build fixes (PLOXA_ENGINE).
function(ploxa_engine_value engine out)
  if(engine STREQUAL scalar)
    set(${out} bytewise PARENT_SCOPE)
  else()
    set(${out} ${engine} PARENT_SCOPE)
  endif()
endfunction()
