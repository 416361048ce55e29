# The ploxa builds the behaviour tests run through on a CPU, named by its
# CMAKE_SYSTEM_PROCESSOR: always the byte-at-a-time build ("scalar"), the
# SSE2 build where SSE2 is a kernel of its own (x86-64, where the program may
# pick AVX2 instead), and the installed program ("best"), which runs whatever
# kernel the CPU has. Where the program has no vector kernel it is the byte
# path itself, so it is the one engine run: the same code twice proves nothing.
function(ploxa_engines processor out)
  string(TOLOWER "${processor}" cpu)
  if(cpu MATCHES "^(x86_64|amd64|x64)$")
    set(${out} scalar sse2 best PARENT_SCOPE)
  elseif(cpu MATCHES "^(aarch64|arm64)$")
    set(${out} scalar best PARENT_SCOPE)
  else()
    set(${out} best PARENT_SCOPE)
  endif()
endfunction()
