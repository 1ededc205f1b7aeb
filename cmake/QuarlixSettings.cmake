# Checks for the build-time settings that outside tooling hands to the build.
# Kept in a module of their own so the same checks run at configure time and,
# through `cmake -P`, in the tests.

# The eight runtime files, in the order the program fetches them. A digest
# manifest must pin each of them exactly once.
set(QUARLIX_RUNTIME_PATHS
    "bin\\adb.exe"
    "bin\\AdbWinApi.dll"
    "bin\\AdbWinUsbApi.dll"
    "bin\\7z.exe"
    "mod\\slm3_zte_mifi"
    "mod\\slm3_mmi.zip"
    "mod\\adol_zte_mifi"
    "mod\\adol_mmi.zip")

# Host names end up inside a command line and a URL, so only the characters of
# a plain DNS name or IPv4 address are let through.
function(quarlix_check_host name value)
    if(NOT value MATCHES "^[A-Za-z0-9.-]+$")
        message(FATAL_ERROR
            "${name} must be a host name made of letters, digits, dots and hyphens, got '${value}'")
    endif()
endfunction()

# Reads the digest manifest, one line per runtime file (blank lines and #
# comments allowed), and sets in the caller, in the order of
# QUARLIX_RUNTIME_PATHS, QUARLIX_DIGEST_1 .. QUARLIX_DIGEST_8 as lower-case hex
# and QUARLIX_SIZE_1 .. QUARLIX_SIZE_8 as the pinned size in bytes, in decimal
# without leading zeros, or -1 where the line pins none. A line is either in
# sha256sum form, "<64 hex digits>  <local path>", or carries the size between
# digest and path, "<64 hex digits> <size> <local path>", its fields separated
# by blanks or tabs as in package archives' checksum lists.
function(quarlix_read_runtime_digests manifest)
    if(NOT EXISTS "${manifest}")
        message(FATAL_ERROR "QUARLIX_RUNTIME_DIGESTS: manifest '${manifest}' does not exist")
    endif()
    file(READ "${manifest}" text)
    # One list element per line; a literal ';' would split a line, so it is
    # made unmistakably malformed first.
    string(REPLACE ";" "<semicolon>" text "${text}")
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(line_number 0)
    foreach(line IN LISTS lines)
        math(EXPR line_number "${line_number} + 1")
        string(STRIP "${line}" stripped)
        if(stripped STREQUAL "" OR stripped MATCHES "^#")
            continue()
        endif()
        set(digest "")
        set(size "")
        # Three fields are tried first. A sha256sum line whose path holds a
        # blank reads as three, but no runtime path holds one, so such a line
        # is refused either way.
        if(line MATCHES "^([0-9A-Fa-f]+)[ \t]+([^ \t]+)[ \t]+([^ \t].*)$")
            set(digest "${CMAKE_MATCH_1}")
            set(size "${CMAKE_MATCH_2}")
            set(path "${CMAKE_MATCH_3}")
        elseif(line MATCHES "^([0-9A-Fa-f]+)  ([^ ].*)$")
            set(digest "${CMAKE_MATCH_1}")
            set(path "${CMAKE_MATCH_2}")
        endif()
        string(LENGTH "${digest}" digest_length)
        if(NOT digest_length EQUAL 64)
            message(FATAL_ERROR
                "QUARLIX_RUNTIME_DIGESTS: ${manifest}:${line_number}: malformed line, expected "
                "'<64 hex digits>  <local path>' or '<64 hex digits> <size> <local path>'")
        endif()
        # At most 15 digits: any such number fits the program's long long.
        string(LENGTH "${size}" size_length)
        if(size STREQUAL "")
            set(size -1)
        elseif(NOT size MATCHES "^[0-9]+$" OR size_length GREATER 15)
            message(FATAL_ERROR
                "QUARLIX_RUNTIME_DIGESTS: ${manifest}:${line_number}: malformed size '${size}', "
                "expected the file's size in bytes: decimal digits only, at most 15 of them")
        else()
            string(REGEX REPLACE "^0+([0-9])" "\\1" size "${size}")
        endif()
        string(TOLOWER "${digest}" digest)
        string(REPLACE "/" "\\" path "${path}")
        list(FIND QUARLIX_RUNTIME_PATHS "${path}" index)
        if(index EQUAL -1)
            message(FATAL_ERROR
                "QUARLIX_RUNTIME_DIGESTS: ${manifest}:${line_number}: unknown runtime file '${path}'")
        endif()
        math(EXPR row "${index} + 1")
        if(DEFINED digest_${row})
            message(FATAL_ERROR
                "QUARLIX_RUNTIME_DIGESTS: ${manifest}:${line_number}: '${path}' is pinned twice")
        endif()
        set(digest_${row} "${digest}")
        set(size_${row} "${size}")
    endforeach()
    set(row 0)
    foreach(path IN LISTS QUARLIX_RUNTIME_PATHS)
        math(EXPR row "${row} + 1")
        if(NOT DEFINED digest_${row})
            message(FATAL_ERROR "QUARLIX_RUNTIME_DIGESTS: ${manifest}: no digest for '${path}'")
        endif()
        set(QUARLIX_DIGEST_${row} "${digest_${row}}" PARENT_SCOPE)
        set(QUARLIX_SIZE_${row} "${size_${row}}" PARENT_SCOPE)
    endforeach()
endfunction()

# Writes the header that compiles the settings into the program as constants.
function(quarlix_write_config_header out update_host store_host publisher manifest)
    quarlix_check_host(QUARLIX_UPDATE_HOST "${update_host}")
    quarlix_check_host(QUARLIX_FILE_STORE_HOST "${store_host}")
    if(publisher STREQUAL "")
        message(FATAL_ERROR "QUARLIX_UPDATE_PUBLISHER must not be empty")
    endif()
    # The program compares signer names in buffers of 256 UTF-16 units, NUL
    # included; UTF-8 never takes fewer bytes than UTF-16 takes units.
    string(LENGTH "${publisher}" publisher_bytes)
    if(publisher_bytes GREATER 255)
        message(FATAL_ERROR "QUARLIX_UPDATE_PUBLISHER is ${publisher_bytes} bytes long; "
                            "the program compares signer names of at most 255")
    endif()
    quarlix_read_runtime_digests("${manifest}")
    # The publisher is free text; escape it for a C string literal.
    string(REPLACE "\\" "\\\\" publisher_literal "${publisher}")
    string(REPLACE "\"" "\\\"" publisher_literal "${publisher_literal}")
    set(QUARLIX_UPDATE_HOST_VALUE "${update_host}")
    set(QUARLIX_FILE_STORE_HOST_VALUE "${store_host}")
    set(QUARLIX_UPDATE_PUBLISHER_LITERAL "${publisher_literal}")
    configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/quarlix_config.h.in" "${out}" @ONLY)
endfunction()
