# Checks that a release build, the one users download, is made with the maker's
# real settings. A developer's build happily points at loopback hosts and the
# stand-in file store; a release that did so would fail every download on a
# user's computer, or worse, pin files nobody published. Kept in a module of
# its own so the same checks run at configure time and, through `cmake -P`, in
# the tests.

include("${CMAKE_CURRENT_LIST_DIR}/QuarlixSettings.cmake")

# The settings a release configure must be given on the command line; none of
# their developer defaults is good for users.
set(QUARLIX_RELEASE_SETTINGS
    QUARLIX_UPDATE_HOST
    QUARLIX_FILE_STORE_HOST
    QUARLIX_UPDATE_PUBLISHER
    QUARLIX_RUNTIME_DIGESTS)

# Stops unless `missing` (names of settings not given) is empty.
function(quarlix_check_release_given missing)
    if(NOT missing STREQUAL "")
        string(REPLACE ";" ", " names "${missing}")
        message(FATAL_ERROR
            "A release build takes the maker's real settings, given explicitly with -D: "
            "missing ${names}")
    endif()
endfunction()

# Hosts that no user's computer reaches as the maker's server: this machine,
# private networks, and the names reserved for tests and documentation.
function(quarlix_check_release_host name value)
    quarlix_check_host("${name}" "${value}")
    string(TOLOWER "${value}" host)
    string(REGEX REPLACE "\\.+$" "" host "${host}")
    set(reason "")
    if(host MATCHES "^[0-9.]+$")
        if(host MATCHES "^(127|0|10)\\." OR host MATCHES "^192\\.168\\."
           OR host MATCHES "^172\\.(1[6-9]|2[0-9]|3[01])\\." OR host MATCHES "^169\\.254\\.")
            set(reason "a loopback, private or link-local address")
        endif()
    elseif(host MATCHES "(^|\\.)localhost$")
        set(reason "this machine")
    elseif(host MATCHES "(^|\\.)(test|example|invalid|local)$")
        set(reason "a name reserved for tests, documentation or the local network")
    elseif(host MATCHES "(^|\\.)example\\.(com|net|org)$")
        set(reason "a documentation example")
    endif()
    if(NOT reason STREQUAL "")
        message(FATAL_ERROR "${name}: '${value}' is ${reason}, not a server users can reach; "
                            "a release build needs the maker's real host")
    endif()
endfunction()

function(quarlix_check_release_publisher value)
    string(STRIP "${value}" stripped)
    if(stripped STREQUAL "" OR NOT stripped STREQUAL value)
        message(FATAL_ERROR "QUARLIX_UPDATE_PUBLISHER: '${value}' cannot be a signer name: "
                            "it must not be empty nor start or end with a blank")
    endif()
endfunction()

# Lower-case digests of the digest lines in `manifests`, with or without a
# size after the digest.
function(quarlix_manifest_digests manifests out)
    set(digests "")
    foreach(manifest IN LISTS manifests)
        file(STRINGS "${manifest}" lines REGEX "^[0-9A-Fa-f]+[ \t]")
        foreach(line IN LISTS lines)
            string(REGEX MATCH "^[0-9A-Fa-f]+" digest "${line}")
            string(TOLOWER "${digest}" digest)
            list(APPEND digests "${digest}")
        endforeach()
    endforeach()
    set(${out} "${digests}" PARENT_SCOPE)
endfunction()

# Digests of every manifest the tests and the stand-in file store use. A release
# pinned to one of them would only accept test files. The stand-in store also
# serves the real Windows 7-Zip (tools/7zip-bin.sha256) and, where the machine
# runs 32-bit programs, the real Windows adb and its libraries
# (tools/adb-driver.sha256), which a maker may well publish too, so those
# digests do not count as stand-ins.
function(quarlix_stand_in_digests source_dir out)
    file(GLOB_RECURSE manifests "${source_dir}/tests/*.sha256")
    if(IS_DIRECTORY "${source_dir}/build")
        file(GLOB_RECURSE built "${source_dir}/build/runtime.sha256")
        list(APPEND manifests ${built})
    endif()
    quarlix_manifest_digests("${manifests}" digests)
    quarlix_manifest_digests("${source_dir}/tools/7zip-bin.sha256;${source_dir}/tools/adb-driver.sha256"
                             real_programs)
    if(digests AND real_programs)
        list(REMOVE_ITEM digests ${real_programs})
    endif()
    set(${out} "${digests}" PARENT_SCOPE)
endfunction()

# The manifest must be the maker's own: kept outside the build trees and the
# tests, and pinning eight different, non-empty files that no test uses, each
# with its size. The stand-in store's files that are the same on every machine
# are listed in tests/e2e/stand-in-store.sha256, so its manifest is known
# wherever it lies.
function(quarlix_check_release_digests manifest source_dir binary_dir)
    if(manifest STREQUAL "")
        message(FATAL_ERROR "QUARLIX_RUNTIME_DIGESTS: no manifest named")
    endif()
    get_filename_component(path "${manifest}" ABSOLUTE)
    get_filename_component(source_dir "${source_dir}" ABSOLUTE)
    get_filename_component(binary_dir "${binary_dir}" ABSOLUTE)
    foreach(forbidden "${source_dir}/build" "${source_dir}/tests" "${binary_dir}")
        cmake_path(IS_PREFIX forbidden "${path}" NORMALIZE inside)
        if(inside)
            message(FATAL_ERROR
                "QUARLIX_RUNTIME_DIGESTS: '${path}' lies in ${forbidden}, where only test and "
                "stand-in manifests live; a release takes the maker's manifest of the published "
                "runtime files")
        endif()
    endforeach()

    quarlix_read_runtime_digests("${path}")
    set(EMPTY_FILE_DIGEST "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
    quarlix_stand_in_digests("${source_dir}" stand_ins)
    set(seen "")
    foreach(row RANGE 1 8)
        set(digest "${QUARLIX_DIGEST_${row}}")
        math(EXPR index "${row} - 1")
        list(GET QUARLIX_RUNTIME_PATHS ${index} local)
        if(digest STREQUAL EMPTY_FILE_DIGEST)
            message(FATAL_ERROR "QUARLIX_RUNTIME_DIGESTS: '${local}' is pinned to an empty file")
        endif()
        if(digest IN_LIST seen)
            message(FATAL_ERROR
                "QUARLIX_RUNTIME_DIGESTS: '${local}' has the same digest as another runtime "
                "file, as in the stand-in store; a release pins the eight published files")
        endif()
        if(digest IN_LIST stand_ins)
            message(FATAL_ERROR
                "QUARLIX_RUNTIME_DIGESTS: '${local}' is pinned to a file of the tests or the "
                "stand-in store")
        endif()
        list(APPEND seen "${digest}")
    endforeach()
    # A developer's manifest may leave sizes out. A release pins every one, so
    # that a user's download ends as soon as it grows past the published size
    # (not at the generous limit for files without one) and shows its total.
    set(unsized "")
    foreach(row RANGE 1 8)
        if(QUARLIX_SIZE_${row} EQUAL -1)
            math(EXPR index "${row} - 1")
            list(GET QUARLIX_RUNTIME_PATHS ${index} local)
            list(APPEND unsized "'${local}'")
        endif()
    endforeach()
    if(unsized)
        string(REPLACE ";" ", " unsized "${unsized}")
        message(FATAL_ERROR
            "QUARLIX_RUNTIME_DIGESTS: no size pinned for ${unsized}; a release needs every "
            "runtime file's size in bytes, '<64 hex digits> <size> <local path>', as "
            "tools/make-file-store writes them")
    endif()
endfunction()
