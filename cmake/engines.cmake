# The vector kernels, one line each: the engine's name (as in the table of
# engines, src/engines.cpp), its source file, and the CPU family it is for,
# in the table's order of preference. Every source is compiled everywhere and
# holds nothing on other CPUs.
set(PLOXA_KERNELS
  "avx512 src/convert_avx512.cpp x86_64"
  "avx2 src/convert_avx2.cpp x86_64"
  "sse2 src/convert_sse2.cpp x86_64"
  "neon src/convert_neon.cpp aarch64")

# The kernels' source files, and with the table, every source an engine needs.
set(PLOXA_KERNEL_SOURCES "")
foreach(row IN LISTS PLOXA_KERNELS)
  separate_arguments(fields UNIX_COMMAND "${row}")
  list(GET fields 1 source)
  list(APPEND PLOXA_KERNEL_SOURCES ${source})
endforeach()
set(PLOXA_ENGINE_SOURCES src/engines.cpp ${PLOXA_KERNEL_SOURCES})

# The engines the behaviour tests run through on a CPU, named by its
# CMAKE_SYSTEM_PROCESSOR: always the byte path ("scalar"), each vector kernel
# of the CPU family where it has several, and the installed program ("best"),
# which runs the fastest kernel the CPU has. Where the family has one kernel,
# "best" is that kernel; where it has none, "best" is the byte path itself, so
# it is the one engine run: the same code twice proves nothing. Whether a CPU
# has a kernel is known only when the tests run, which skip the engines it
# cannot run and say so.
function(ploxa_engines processor out)
  string(TOLOWER "${processor}" cpu)
  if(cpu MATCHES "^(amd64|x64)$")
    set(cpu x86_64)
  elseif(cpu STREQUAL arm64)
    set(cpu aarch64)
  endif()
  set(kernels "")
  foreach(row IN LISTS PLOXA_KERNELS)
    separate_arguments(fields UNIX_COMMAND "${row}")
    list(GET fields 0 name)
    list(GET fields 2 family)
    if(cpu STREQUAL family)
      list(APPEND kernels ${name})
    endif()
  endforeach()
  set(PLOXA_FAMILY_KERNELS ${kernels} PARENT_SCOPE)
  list(LENGTH kernels count)
  if(count GREATER 1)
    set(${out} scalar ${kernels} best PARENT_SCOPE)
  elseif(count EQUAL 1)
    set(${out} scalar best PARENT_SCOPE)
  else()
    set(${out} best PARENT_SCOPE)
  endif()
endfunction()

# The program an engine is tested in: the installed one for "best", which
# chooses as users get it, and the test build for the others.
function(ploxa_engine_program engine out)
  if(engine STREQUAL best)
    set(${out} ploxa PARENT_SCOPE)
  else()
    set(${out} ploxa_test PARENT_SCOPE)
  endif()
endfunction()

# The engine's name in the table (src/engines.cpp), which PLOXA_ENGINE gives;
# empty for "best", which chooses for itself.
function(ploxa_engine_value engine out)
  if(engine STREQUAL scalar)
    set(${out} bytewise PARENT_SCOPE)
  elseif(engine STREQUAL best)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} ${engine} PARENT_SCOPE)
  endif()
endfunction()
