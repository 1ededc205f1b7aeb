// The Windows platform layer's trust in a file: its SHA-256 (BCrypt), its
// Authenticode signer (WinVerifyTrust) and its version resource. Each of
// those libraries is loaded from the system folder when it is needed.
#include "../platform.h"

#include "platform_win32.h"

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <winver.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// A read this large goes from the file straight into the chunk, past the C
// runtime's buffer; bench/run-bench finds it as fast as 1 MiB ReadFile blocks.
const std::size_t HASH_CHUNK_SIZE = 64 * 1024;
// The update file's path in UTF-16 with its NUL. Windows opens no longer
// path without a "\\?\" prefix for a program whose manifest does not ask for
// long paths, as ours does not, so a longer one could never be checked.
const int WIDE_PATH_SIZE = MAX_PATH;
// The publisher setting in UTF-16 with its NUL; the build refuses a longer
// one, so a signer name that does not fit cannot equal it.
const int SIGNER_NAME_SIZE = 256;

using OpenAlgorithmProviderFn = decltype(&BCryptOpenAlgorithmProvider);
using CreateHashFn = decltype(&BCryptCreateHash);
using HashDataFn = decltype(&BCryptHashData);
using FinishHashFn = decltype(&BCryptFinishHash);
using DestroyHashFn = decltype(&BCryptDestroyHash);
using CloseAlgorithmProviderFn = decltype(&BCryptCloseAlgorithmProvider);
using WinVerifyTrustFn = decltype(&WinVerifyTrust);
using ProvDataFromStateDataFn = decltype(&WTHelperProvDataFromStateData);
using GetProvSignerFromChainFn = decltype(&WTHelperGetProvSignerFromChain);
using CertGetNameStringFn = decltype(&CertGetNameStringW);
using GetFileVersionInfoSizeFn = decltype(&GetFileVersionInfoSizeW);
using GetFileVersionInfoFn = decltype(&GetFileVersionInfoW);
using VerQueryValueFn = decltype(&VerQueryValueW);

using win32::load_function;
using win32::load_system_library;

// False when the text is not valid in the code page or does not fit `size`
// UTF-16 units with its NUL.
bool convert_to_wide(unsigned code_page, const char *text, wchar_t *wide, int size) {
    return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, -1, wide, size) > 0;
}

bool hash_stream(HMODULE bcrypt, FILE *stream, unsigned char digest[32]) {
    OpenAlgorithmProviderFn open_algorithm_provider;
    CreateHashFn create_hash;
    HashDataFn hash_data;
    FinishHashFn finish_hash;
    DestroyHashFn destroy_hash;
    CloseAlgorithmProviderFn close_algorithm_provider;
    if (!load_function(bcrypt, "BCryptOpenAlgorithmProvider", &open_algorithm_provider) ||
        !load_function(bcrypt, "BCryptCreateHash", &create_hash) ||
        !load_function(bcrypt, "BCryptHashData", &hash_data) ||
        !load_function(bcrypt, "BCryptFinishHash", &finish_hash) ||
        !load_function(bcrypt, "BCryptDestroyHash", &destroy_hash) ||
        !load_function(bcrypt, "BCryptCloseAlgorithmProvider", &close_algorithm_provider)) {
        return false;
    }

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(open_algorithm_provider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool hashed = false;
    if (BCRYPT_SUCCESS(create_hash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        unsigned char chunk[HASH_CHUNK_SIZE];
        bool fed = true;
        std::size_t count;
        while (fed && (count = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
            fed = BCRYPT_SUCCESS(hash_data(hash, chunk, static_cast<ULONG>(count), 0));
        }
        hashed = fed && !std::ferror(stream) && BCRYPT_SUCCESS(finish_hash(hash, digest, 32, 0));
        destroy_hash(hash);
    }
    close_algorithm_provider(algorithm, 0);
    return hashed;
}

bool signer_name_equals(HMODULE crypt32, HMODULE wintrust, HANDLE state, const wchar_t *publisher) {
    ProvDataFromStateDataFn prov_data_from_state_data;
    GetProvSignerFromChainFn get_prov_signer_from_chain;
    CertGetNameStringFn cert_get_name_string;
    if (!load_function(wintrust, "WTHelperProvDataFromStateData", &prov_data_from_state_data) ||
        !load_function(wintrust, "WTHelperGetProvSignerFromChain", &get_prov_signer_from_chain) ||
        !load_function(crypt32, "CertGetNameStringW", &cert_get_name_string)) {
        return false;
    }

    CRYPT_PROVIDER_DATA *provider = prov_data_from_state_data(state);
    if (provider == nullptr) {
        return false;
    }
    CRYPT_PROVIDER_SGNR *signer = get_prov_signer_from_chain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) {
        return false;
    }
    PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
    if (certificate == nullptr) {
        return false;
    }

    DWORD count =
        cert_get_name_string(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (count <= 1 || count > static_cast<DWORD>(SIGNER_NAME_SIZE)) {
        return false;
    }
    wchar_t name[SIGNER_NAME_SIZE];
    if (cert_get_name_string(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, count) !=
        count) {
        return false;
    }
    // A NUL inside the name ("Tolvenar\0 evil") would end wcscmp early.
    if (std::wcslen(name) + 1 != count) {
        return false;
    }
    return std::wcscmp(name, publisher) == 0;
}

bool verify_signature(HMODULE crypt32, HMODULE wintrust, const wchar_t *path,
                      const wchar_t *publisher) {
    WinVerifyTrustFn win_verify_trust;
    if (!load_function(wintrust, "WinVerifyTrust", &win_verify_trust)) {
        return false;
    }

    WINTRUST_FILE_INFO file_info = {};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path;

    WINTRUST_DATA trust_data = {};
    trust_data.cbStruct = sizeof trust_data;
    trust_data.dwUIChoice = WTD_UI_NONE;
    trust_data.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust_data.dwUnionChoice = WTD_CHOICE_FILE;
    trust_data.pFile = &file_info;
    trust_data.dwStateAction = WTD_STATEACTION_VERIFY;
    // WTD_REVOKE_NONE alone still lets the policy provider check the chain
    // for revocation online; an offline user must not wait on that.
    trust_data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    HWND no_interactive_user = static_cast<HWND>(INVALID_HANDLE_VALUE);
    LONG status = win_verify_trust(no_interactive_user, &action, &trust_data);
    bool matches = status == ERROR_SUCCESS &&
                   signer_name_equals(crypt32, wintrust, trust_data.hWVTStateData, publisher);

    trust_data.dwStateAction = WTD_STATEACTION_CLOSE;
    win_verify_trust(no_interactive_user, &action, &trust_data);
    return matches;
}

bool read_version_numbers(HMODULE version_library, const wchar_t *path, unsigned version[4]) {
    GetFileVersionInfoSizeFn get_size;
    GetFileVersionInfoFn get_info;
    VerQueryValueFn query_value;
    if (!load_function(version_library, "GetFileVersionInfoSizeW", &get_size) ||
        !load_function(version_library, "GetFileVersionInfoW", &get_info) ||
        !load_function(version_library, "VerQueryValueW", &query_value)) {
        return false;
    }
    DWORD ignored = 0;
    DWORD size = get_size(path, &ignored);
    if (size == 0) {
        return false;
    }
    void *data = std::malloc(size);
    if (data == nullptr) {
        return false;
    }
    bool found = false;
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    if (get_info(path, 0, size, data) &&
        query_value(data, L"\\", reinterpret_cast<void **>(&info), &length) && info != nullptr &&
        length >= sizeof *info && info->dwSignature == 0xFEEF04BD) {
        version[0] = HIWORD(info->dwFileVersionMS);
        version[1] = LOWORD(info->dwFileVersionMS);
        version[2] = HIWORD(info->dwFileVersionLS);
        version[3] = LOWORD(info->dwFileVersionLS);
        found = true;
    }
    std::free(data);
    return found;
}

} // namespace

bool compute_file_sha256(const char *path, unsigned char digest[32]) {
    FILE *stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return false;
    }
    bool hashed = false;
    HMODULE bcrypt = load_system_library(L"bcrypt.dll");
    if (bcrypt != nullptr) {
        hashed = hash_stream(bcrypt, stream, digest);
        FreeLibrary(bcrypt);
    }
    std::fclose(stream);
    return hashed;
}

bool verify_update_signature(const char *path, const char *publisher) {
    wchar_t wide_path[WIDE_PATH_SIZE];
    wchar_t wide_publisher[SIGNER_NAME_SIZE];
    if (!convert_to_wide(CP_ACP, path, wide_path, WIDE_PATH_SIZE) ||
        !convert_to_wide(CP_UTF8, publisher, wide_publisher, SIGNER_NAME_SIZE) ||
        wide_publisher[0] == L'\0') {
        return false;
    }

    bool verified = false;
    HMODULE wintrust = load_system_library(L"wintrust.dll");
    HMODULE crypt32 = load_system_library(L"crypt32.dll");
    if (wintrust != nullptr && crypt32 != nullptr) {
        verified = verify_signature(crypt32, wintrust, wide_path, wide_publisher);
    }
    if (crypt32 != nullptr) {
        FreeLibrary(crypt32);
    }
    if (wintrust != nullptr) {
        FreeLibrary(wintrust);
    }
    return verified;
}

bool get_file_version(const char *path, unsigned version[4]) {
    wchar_t wide_path[WIDE_PATH_SIZE];
    wchar_t full_path[WIDE_PATH_SIZE];
    if (!convert_to_wide(CP_ACP, path, wide_path, WIDE_PATH_SIZE)) {
        return false;
    }
    // The version functions look for a name without a folder along the DLL
    // search path, which is the system folder only; the file lies in the
    // working directory.
    DWORD length = GetFullPathNameW(wide_path, WIDE_PATH_SIZE, full_path, nullptr);
    if (length == 0 || length >= static_cast<DWORD>(WIDE_PATH_SIZE)) {
        return false;
    }
    HMODULE version_library = load_system_library(L"version.dll");
    if (version_library == nullptr) {
        return false;
    }
    bool found = read_version_numbers(version_library, full_path, version);
    FreeLibrary(version_library);
    return found;
}
