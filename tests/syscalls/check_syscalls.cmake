# Runs zel_trace_open under strace for raw C streams and for a stub, reading
# a file to its end and writing one (and a confined folder's rename, below), and fails unless both make the same
# system calls in the same order. The open flags may differ by O_CLOEXEC only.
# A confined stub, opened by openat2, makes the same calls but for the open
# and the status it asks for beneath its root, and a larger buffer's reads:
# one open, one status, one close, and no more calls in all than raw
# streams make.
cmake_minimum_required(VERSION 3.25)

if(NOT STRACE)
    message("SKIPPED: strace is not installed")
    return()
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
string(REPEAT "0123456789" 1000 payload)
file(WRITE "${WORK}/input.bin" "${payload}")

# The system calls COMMAND... makes between its two markers, as a list in
# out; NAME names its trace in WORK. The open flags' O_CLOEXEC is dropped.
# A program that marks several stretches has "--" between them.
function(traced name out)
    execute_process(COMMAND "${STRACE}" -s 0 -o "${WORK}/${name}.strace" ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${name} failed (${rc}): ${stdout}${stderr}")
    endif()
    file(STRINGS "${WORK}/${name}.strace" lines)
    set(calls "")
    set(inside FALSE)
    foreach(line IN LISTS lines)
        if(line MATCHES "zel-trace-begin")
            if(NOT calls STREQUAL "")
                list(APPEND calls "--")
            endif()
            set(inside TRUE)
        elseif(line MATCHES "zel-trace-end")
            set(inside FALSE)
        elseif(inside)
            string(REPLACE "|O_CLOEXEC" "" line "${line}")
            string(REGEX REPLACE " +=" " =" line "${line}")
            list(APPEND calls "${line}")
        endif()
    endforeach()
    if(calls STREQUAL "")
        message(FATAL_ERROR "no system calls between the markers of ${name}")
    endif()
    set(${out} "${calls}" PARENT_SCOPE)
endfunction()

function(trace side op path out)
    traced(${side}-${op} calls "${PROGRAM}" ${side} ${op} "${path}")
    set(${out} "${calls}" PARENT_SCOPE)
endfunction()

# A 32-bit program that an emulator runs (qemu's user mode, where the kernel
# gives no 32-bit mode) shows strace the emulator's calls, not its own; i386
# code maps memory by mmap2 alone.
if(BITS EQUAL 32)
    execute_process(COMMAND "${STRACE}" -o "${WORK}/probe.strace" "${PROGRAM}" raw read "${WORK}/input.bin"
        OUTPUT_QUIET ERROR_QUIET)
    file(STRINGS "${WORK}/probe.strace" mapped REGEX "^mmap2\\(")
    if(NOT mapped)
        message("SKIPPED: the 32-bit program ran under an emulator, whose system calls strace sees")
        return()
    endif()
endif()

foreach(op read write)
    if(op STREQUAL "read")
        set(path "${WORK}/input.bin")
    else()
        set(path "${WORK}/output.bin")
    endif()
    trace(raw ${op} "${path}" raw)
    trace(stub ${op} "${path}" stub)
    string(REPLACE ";" "\n  " raw_text "${raw}")
    string(REPLACE ";" "\n  " stub_text "${stub}")
    if(NOT raw STREQUAL stub)
        message(FATAL_ERROR "${op}: the stub's system calls differ from raw C streams'\nraw:\n  ${raw_text}\nstub:\n  ${stub_text}")
    endif()
    message(STATUS "${op}, both:\n  ${stub_text}")
    trace(confined ${op} "${path}" confined)
    string(REPLACE ";" "\n  " confined_text "${confined}")
    list(LENGTH raw raw_count)
    list(LENGTH confined confined_count)
    set(opens 0)
    set(others "")
    foreach(call IN LISTS confined)
        if(call MATCHES "^openat2\\(")
            math(EXPR opens "${opens} + 1")
        elseif(NOT call MATCHES "^(statx|read|write|lseek|close)\\(")
            list(APPEND others "${call}")
        endif()
    endforeach()
    if(NOT opens EQUAL 1 OR NOT others STREQUAL "" OR confined_count GREATER raw_count)
        message(FATAL_ERROR "${op}: the confined stub's system calls are not the standard pair's\nraw:\n  ${raw_text}\nconfined:\n  ${confined_text}")
    endif()
    message(STATUS "${op}, confined:\n  ${confined_text}")
endforeach()

# A rename that returns 0 is durable: the file's data synced before the
# rename, then the folder that holds both names after it; from another
# folder, both folders.
foreach(where - across)
    trace(rename ${where} "${WORK}/save" renamed)
    string(REPLACE ";" "\n  " renamed_text "${renamed}")
    set(order "")
    foreach(call IN LISTS renamed)
        if(call MATCHES "^(fdatasync|fsync|renameat2?)\\(")
            list(APPEND order "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(expected "fdatasync;renameat;fsync")
    if(where STREQUAL "across")
        set(expected "fdatasync;renameat;fsync;fsync")
    endif()
    if(NOT order STREQUAL expected)
        message(FATAL_ERROR "a save's rename (${where}) does not sync its data, rename, then sync its folders (${order})\n  ${renamed_text}")
    endif()
    message(STATUS "rename (${where}), durable:\n  ${renamed_text}")
endforeach()

# A save through the search path (its folder the write layer, saved into
# before) makes the calls of the durable replace by hand and, at most, the
# confined pair's three checks: the file opened is a regular one, and
# neither name of the rename is a link, a mount or a device. No layer is
# asked first: no other layer has the names.
if(SAVE_PROGRAM)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E remove -f "${WORK}/slot" "${WORK}/slot.tmp")
    traced(save-hand hand "${SAVE_PROGRAM}" hand "${WORK}/slot")
    traced(save-search search "${SAVE_PROGRAM}" search "${WORK}/slot")
    list(LENGTH hand hand_count)
    list(LENGTH search search_count)
    set(order "")
    foreach(call IN LISTS search)
        if(call MATCHES "^(fdatasync|fsync|renameat2?|openat2)\\(")
            list(APPEND order "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    string(REPLACE ";" "\n  " hand_text "${hand}")
    string(REPLACE ";" "\n  " search_text "${search}")
    math(EXPR most "${hand_count} + 3")
    if(search_count GREATER most OR NOT order STREQUAL "openat2;fdatasync;renameat;fsync")
        message(FATAL_ERROR "a save through the search path made ${search_count} system calls (the replace by hand ${hand_count}, and 3 checks at most), or not in the replace's order (${order})\nby hand:\n  ${hand_text}\nsearch path:\n  ${search_text}")
    endif()
    message(STATUS "a save, ${search_count} calls (by hand ${hand_count}):\n  ${search_text}")
endif()

# A large stored entry read through the zip pair over the standard pair in
# 64 KiB reads: each goes straight to the caller, one read call each, and
# a few more to open it (its local header, the seek to its bytes).
# Then 64 reads of 4 KiB, each after a seek: each reads what it serves and
# no more (4 KiB, and up to the C stream's block boundary before it; the
# first, at the entry's start, reads a chunk ahead as reads in order do).
if(ZIP_PROGRAM)
    traced(zip calls "${ZIP_PROGRAM}" "${WORK}/stored.zip")
    list(FIND calls "--" split)
    if(split EQUAL -1)
        message(FATAL_ERROR "the zip trace has one stretch, not two")
    endif()
    math(EXPR after "${split} + 1")
    list(SUBLIST calls ${after} -1 random)
    list(SUBLIST calls 0 ${split} calls)
    set(reads 0)
    foreach(call IN LISTS calls)
        if(call MATCHES "^read\\(")
            math(EXPR reads "${reads} + 1")
        endif()
    endforeach()
    string(REPLACE ";" "\n  " calls_text "${calls}")
    # 1 MiB: 16 reads of 64 KiB, and at most 3 more.
    if(reads LESS 16 OR reads GREATER 19)
        message(FATAL_ERROR "a 1 MiB stored entry read in 64 KiB reads made ${reads} read calls, not 16 to 19:\n  ${calls_text}")
    endif()
    message(STATUS "a stored entry, ${reads} reads:\n  ${calls_text}")
    set(bytes 0)
    foreach(call IN LISTS random)
        if(call MATCHES "^read\\(.* = ([0-9]+)$")
            math(EXPR bytes "${bytes} + ${CMAKE_MATCH_1}")
        endif()
    endforeach()
    string(REPLACE ";" "\n  " random_text "${random}")
    if(bytes GREATER 655360)
        message(FATAL_ERROR "64 random reads of 4 KiB in a stored entry read ${bytes} bytes of the archive, more than 640 KiB:\n  ${random_text}")
    endif()
    message(STATUS "64 random reads of 4 KiB in a stored entry: ${bytes} bytes read")
endif()
