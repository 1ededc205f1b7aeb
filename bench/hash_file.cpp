// Times quarlix.exe's own pin check hashing: compute_file_sha256 from the
// Windows platform layer (BCrypt SHA-256 over 64 KB reads), on one file.
// Prints the digest and the best time of the given number of rounds.
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hash_file.exe FILE ROUNDS\n");
        return 2;
    }
    int rounds = std::atoi(argv[2]);
    double best = 0;
    unsigned char digest[32] = {};
    for (int round = 0; round < rounds; round++) {
        auto started = std::chrono::steady_clock::now();
        if (!compute_file_sha256(argv[1], digest)) {
            std::fprintf(stderr, "cannot hash %s\n", argv[1]);
            return 1;
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (round == 0 || took.count() < best) {
            best = took.count();
        }
    }
    for (unsigned char byte : digest) {
        std::printf("%02x", byte);
    }
    std::printf(" %.6f\n", best);
    return 0;
}
