/* The floor for quarlix.exe's pin check hashing: the BCrypt SHA-256 calls
 * the program makes, made the fastest plain way: the file read with ReadFile
 * in 1 MiB blocks, each handed whole to BCryptHashData. bcrypt.dll is loaded
 * from System32 as the program loads it. Every round opens, hashes and
 * closes the file, as the program does for each pinned file. Prints the
 * digest and the best time of the given number of rounds:
 *
 *   hash_floor.exe FILE ROUNDS */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>

#include <stdio.h>
#include <stdlib.h>

#define BLOCK_SIZE (1024 * 1024)

typedef NTSTATUS(WINAPI *open_provider_fn)(BCRYPT_ALG_HANDLE *, LPCWSTR, LPCWSTR, ULONG);
typedef NTSTATUS(WINAPI *create_hash_fn)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE *, PUCHAR, ULONG,
                                         PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *hash_data_fn)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *finish_hash_fn)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *destroy_hash_fn)(BCRYPT_HASH_HANDLE);
typedef NTSTATUS(WINAPI *close_provider_fn)(BCRYPT_ALG_HANDLE, ULONG);

static unsigned char block[BLOCK_SIZE];

static void *load(HMODULE library, const char *name) {
    return (void *)(INT_PTR)GetProcAddress(library, name);
}

static int hash_file(const char *path, unsigned char digest[32]) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    HMODULE bcrypt = LoadLibraryExW(L"bcrypt.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    DWORD count = 0;
    int hashed = 0;
    if (file != INVALID_HANDLE_VALUE && bcrypt != NULL) {
        open_provider_fn open_provider =
            (open_provider_fn)load(bcrypt, "BCryptOpenAlgorithmProvider");
        create_hash_fn create_hash = (create_hash_fn)load(bcrypt, "BCryptCreateHash");
        hash_data_fn hash_data = (hash_data_fn)load(bcrypt, "BCryptHashData");
        finish_hash_fn finish_hash = (finish_hash_fn)load(bcrypt, "BCryptFinishHash");
        destroy_hash_fn destroy_hash = (destroy_hash_fn)load(bcrypt, "BCryptDestroyHash");
        close_provider_fn close_provider =
            (close_provider_fn)load(bcrypt, "BCryptCloseAlgorithmProvider");
        if (open_provider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0) >= 0) {
            if (create_hash(algorithm, &hash, NULL, 0, NULL, 0, 0) >= 0) {
                int fed = 1;
                int read = 0;
                while (fed && (read = ReadFile(file, block, BLOCK_SIZE, &count, NULL)) &&
                       count > 0) {
                    fed = hash_data(hash, block, count, 0) >= 0;
                }
                hashed = fed && read && finish_hash(hash, digest, 32, 0) >= 0;
                destroy_hash(hash);
            }
            close_provider(algorithm, 0);
        }
    }
    if (bcrypt != NULL) {
        FreeLibrary(bcrypt);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return hashed;
}

int main(int argc, char **argv) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER started;
    LARGE_INTEGER ended;
    unsigned char digest[32];
    double best = 0;
    int rounds;
    int round;
    int i;
    if (argc != 3) {
        fprintf(stderr, "usage: hash_floor.exe FILE ROUNDS\n");
        return 2;
    }
    rounds = atoi(argv[2]);
    QueryPerformanceFrequency(&frequency);
    for (round = 0; round < rounds; round++) {
        double took;
        QueryPerformanceCounter(&started);
        if (!hash_file(argv[1], digest)) {
            fprintf(stderr, "cannot hash %s\n", argv[1]);
            return 1;
        }
        QueryPerformanceCounter(&ended);
        took = (double)(ended.QuadPart - started.QuadPart) / (double)frequency.QuadPart;
        if (round == 0 || took < best) {
            best = took;
        }
    }
    for (i = 0; i < 32; i++) {
        printf("%02x", digest[i]);
    }
    printf(" %.6f\n", best);
    return 0;
}
