# cmake -DCXX=compiler -DINCLUDE_DIRS=dir|dir|... -DROOT=source -DWORK=scratch -P check_boundary.cmake
#
# Fails unless, with the firmware's include path:
#   - a file that includes board.h and a firmware header preprocesses (the probe works);
#   - a file that includes any header of board/sim/, sim/ or board/stm32f103/, by its
#     name or by any tail of its path ("sim.h", "sim/sim.h", "board/sim/sim.h"), does
#     not reach it: the header is not found (or a system header of that name is);
#   - no include in User/ or fs/ names a path ("../board/sim/sim.h" would be found
#     next to the including file, whatever the include path).
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" dirs "${INCLUDE_DIRS}")
set(flags -E -x c++ -std=gnu++17)
foreach(d ${dirs})
    list(APPEND flags -I${d})
endforeach()
file(MAKE_DIRECTORY ${WORK}/probe)
set(failures "")

# Preprocesses a file holding `text`; sets `rc`, `out` and `err` in the caller.
function(preprocess text)
    file(WRITE ${WORK}/probe/probe.cpp "${text}\n")
    execute_process(COMMAND ${CXX} ${flags} ${WORK}/probe/probe.cpp
                    OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE r)
    set(rc ${r} PARENT_SCOPE)
    set(out "${o}" PARENT_SCOPE)
    set(err "${e}" PARENT_SCOPE)
endfunction()

preprocess("#include \"board.h\"\n#include \"planner.h\"\n#include \"ff.h\"")
if(NOT rc EQUAL 0)
    list(APPEND failures "board.h and the firmware's own headers do not preprocess:\n${err}")
endif()

file(GLOB_RECURSE outside RELATIVE ${ROOT} ${ROOT}/board/sim/*.h ${ROOT}/sim/*.h
     ${ROOT}/board/stm32f103/*.h)
set(probes 0)
foreach(path ${outside})
    set(tail ${path})
    while(TRUE)
        preprocess("#include \"${tail}\"")
        math(EXPR probes "${probes} + 1")
        # Found, the header shows in the line markers of the output. A system header
        # of the same name (png.h) may be found instead: that is no way into the sim.
        string(FIND "${out}" "/${path}\"" reached)
        string(FIND "${err}" "${tail}" named)
        if(NOT reached EQUAL -1)
            list(APPEND failures "a firmware file reaches ${path} as \"${tail}\"")
        elseif(NOT rc EQUAL 0 AND (named EQUAL -1 OR NOT err MATCHES "No such file|file not found"))
            list(APPEND failures "the probe of \"${tail}\" failed otherwise:\n${err}")
        endif()
        string(FIND "${tail}" "/" slash)
        if(slash EQUAL -1)
            break()
        endif()
        math(EXPR slash "${slash} + 1")
        string(SUBSTRING "${tail}" ${slash} -1 tail)
    endwhile()
endforeach()
if(probes EQUAL 0)
    list(APPEND failures "no simulator or chip header found under ${ROOT}")
endif()

file(GLOB firmware_files ${ROOT}/User/* ${ROOT}/fs/*)
foreach(f ${firmware_files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*/")
    foreach(line ${lines})
        file(RELATIVE_PATH rel ${ROOT} ${f})
        list(APPEND failures "${rel} includes by a path: ${line}")
    endforeach()
endforeach()

if(failures)
    string(REPLACE ";" "\n" text "${failures}")
    message(FATAL_ERROR "${text}")
endif()
message(STATUS "${probes} spellings of simulator and chip headers out of reach; no firmware include names a path")
