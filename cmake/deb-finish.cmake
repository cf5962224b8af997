# CPack post-build script for the Debian packages. CPack 3.25 cannot itself:
# - mark a package "Multi-Arch: same" (amd64 and i386 side by side);
# - run ldconfig through a trigger instead of postinst/postrm scripts;
# - list the debug package's files in its md5sums by their package paths;
# - strip debug information from static libraries (the conformance kit);
# - give the debug package its documents (a link to the library's, which it
#   depends on at the same version).
# Each package is unpacked, mended and built again.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.d?deb$")
        continue()
    endif()
    set(tree "${package}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "(^|\n)Multi-Arch:")
        string(STRIP "${control}" control)
        file(WRITE "${tree}/DEBIAN/control" "${control}\nMulti-Arch: same\n")
    endif()
    string(REGEX MATCH "(^|\n)Package: ([^\n]+)" ignored "${control}")
    set(name "${CMAKE_MATCH_2}")

    foreach(script postinst postrm)
        if(EXISTS "${tree}/DEBIAN/${script}")
            file(STRINGS "${tree}/DEBIAN/${script}" lines REGEX "[^ \t]")
            list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi)$")
            if(NOT lines STREQUAL "")
                message(FATAL_ERROR "${name}: ${script} does more than run ldconfig: ${lines}")
            endif()
            file(REMOVE "${tree}/DEBIAN/${script}")
            file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
        endif()
    endforeach()

    if(package MATCHES "\\.ddeb$" AND name MATCHES "^(.+)-dbgsym$")
        file(MAKE_DIRECTORY "${tree}/usr/share/doc")
        file(CREATE_LINK "${CMAKE_MATCH_1}" "${tree}/usr/share/doc/${name}" SYMBOLIC)
    endif()

    file(GLOB_RECURSE archives LIST_DIRECTORIES false "${tree}/usr/lib/*.a")
    foreach(archive IN LISTS archives)
        execute_process(COMMAND strip --strip-debug --enable-deterministic-archives "${archive}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()

    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
    list(FILTER files EXCLUDE REGEX "^DEBIAN/")
    list(SORT files)
    set(sums "")
    foreach(file IN LISTS files)
        if(NOT IS_SYMLINK "${tree}/${file}")
            file(MD5 "${tree}/${file}" sum)
            string(APPEND sums "${sum}  ${file}\n")
        endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")

    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${package}"
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
