# Helpers for the test scripts (cmake -P): run a command and fail the test
# with its output if it fails.
#   zel_run(COMMAND...)            prints what it wrote
#   zel_capture(OUT COMMAND...)    returns what it wrote to standard output
#   zel_copy_tree(SOURCE BINARY DEST)  the source tree without its builds
#   zel_marked_block(DOC MARKER OUT)   the code block after MARKER in DOC
function(zel_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}${err}")
    endif()
    message(STATUS "${out}")
endfunction()

function(zel_capture out)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${text}${err}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Builds made inside the tree stay out of a copy: the presets' build/,
# debhelper's obj-<triplet>/, and BINARY, the one running the test; matched
# from the tree's own top, wherever the tree lies.
function(zel_copy_tree source binary dest)
    file(COPY "${source}/" DESTINATION "${dest}" PATTERN ".git" EXCLUDE
        REGEX "^${source}/(build|obj-[^/]+)(/|$)" EXCLUDE REGEX "^${binary}(/|$)" EXCLUDE)
endfunction()

function(zel_marked_block doc marker out)
    file(READ "${doc}" text)
    string(FIND "${text}" "${marker}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${doc} has no block marked ${marker}")
    endif()
    string(LENGTH "${marker}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "\n```" end)
    string(SUBSTRING "${text}" 0 ${end} block)
    set(${out} "${block}" PARENT_SCOPE)
endfunction()
