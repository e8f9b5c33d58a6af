# Fails when the shared library's exported symbols differ from the checked-in
# list: a symbol that appears is a new interface a host may come to rely on,
# one that disappears breaks the hosts that do.
#   cmake -DNM=nm -DLIB=libvexo_iot.so -DLIST=vexo_iot.exports -P check_exports.cmake
# With -DUPDATE=ON it rewrites the list instead.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(built "")
foreach(line IN LISTS lines)
  # Lower-case types are local symbols, which some ABIs (MIPS's local GOT)
  # list in the dynamic table too; "u" (unique) and "i" (ifunc) are global.
  if(line MATCHES "^[0-9a-fA-F]* *[A-Zui] ([^ @]+)")
    set(name ${CMAKE_MATCH_1})
    # What the sanitizers' instrumentation adds to every library.
    if(NOT name MATCHES "^(__odr_asan|__asan|__ubsan|__tsan|__sanitizer|__sancov|___asan)")
      list(APPEND built ${name})
    endif()
  endif()
endforeach()
list(SORT built)
list(REMOVE_DUPLICATES built)

if(UPDATE)
  list(JOIN built "\n" text)
  file(WRITE ${LIST} "# What libvexo_iot.so exports: the functions and data the public headers mark\n"
                     "# VEXO_API. Checked by the exports test; rewritten by cmake/check_exports.cmake\n"
                     "# with -DUPDATE=ON when the interface changes on purpose.\n${text}\n")
  list(LENGTH built n)
  message(STATUS "wrote ${n} symbols to ${LIST}")
  return()
endif()

file(STRINGS ${LIST} expected REGEX "^[^#]")
list(SORT expected)
set(added ${built})
list(REMOVE_ITEM added ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${built})
if(added OR missing)
  list(JOIN added "\n  " added_text)
  list(JOIN missing "\n  " missing_text)
  message(FATAL_ERROR "the exported symbols differ from ${LIST}\n"
                      "exported but not listed:\n  ${added_text}\n"
                      "listed but not exported:\n  ${missing_text}\n"
                      "(an intended change: cmake -DNM=nm -DLIB=... -DLIST=... -DUPDATE=ON -P this script)")
endif()
list(LENGTH built n)
message(STATUS "${n} exported symbols, as listed")
