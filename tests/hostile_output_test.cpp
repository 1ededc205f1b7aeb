// The "bin\adb devices" scan against output no adb should print: a megabyte
// without a TAB, NUL bytes, invalid UTF-8, a state word cut by the 255-byte
// piece limit, a thousand devices. The scan reads the whole output, since a
// second device anywhere in it matters, and its memory stays bounded (one
// 256-byte line, no heap at all).

#include "device/device.h"
#include "test_support.h"
#include "wizard_texts.h"

#include <atomic>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define QUARLIX_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARLIX_HEAP_HOOKS 1
#endif
#endif

#ifdef QUARLIX_HEAP_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {

using namespace std::string_literals;

const char *const DEVICES = "bin\\adb devices";
const std::string HEADER = "List of devices attached\n";
const std::size_t MEGABYTE = 1024 * 1024;
const std::size_t PIECE = 255;

// Heap allocations made outside the fake while counting is on.
std::atomic<bool> counting{false};
std::atomic<int> program_allocations{0};

#ifdef QUARLIX_HEAP_HOOKS
void on_malloc(const volatile void *, std::size_t) {
    if (counting.load() && !fake::in_platform_call()) {
        program_allocations++;
    }
}
void on_free(const volatile void *) {}
#endif

bool heap_hooks_installed() {
#ifdef QUARLIX_HEAP_HOOKS
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
#else
    return false;
#endif
}

std::string devices(int count, const char *state) {
    std::string lines;
    for (int i = 0; i < count; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "R58M%04d\t%s\n", i, state);
        lines += line;
    }
    return lines;
}

// Reads a run of text without line feeds takes: one per 255 bytes.
std::size_t pieces(std::size_t bytes) {
    return (bytes + PIECE - 1) / PIECE;
}

enum Verdict { READY, NONE, SEVERAL };

struct HostileCase {
    const char *name;
    std::string output;
    Verdict verdict;
    int reads;
};

std::vector<HostileCase> hostile_cases() {
    const std::string megabyte(MEGABYTE, 'x');
    const std::string split = std::string(250, 's') + "\tdevice\n";
    const std::string at_limit = std::string(248, 's') + "\tdevice";
    const std::string nul_lines = "\0\0\0\n"s + "A\0\tdevice\n"s;
    const std::string utf8 = "\xff\xfe\xc3\n"s + "\xc3\x28\xe2\x82\tdevice\n"s;
    return {
        {"a megabyte without a TAB or a line end", HEADER + megabyte, NONE,
         1 + static_cast<int>(pieces(MEGABYTE))},
        {"a megabyte without a TAB, then a device", HEADER + megabyte + "\n" + "A\tdevice\n", READY,
         1 + static_cast<int>(pieces(MEGABYTE + 1)) + 1},
        {"a megabyte without a TAB between two devices",
         HEADER + "A\tdevice\n" + megabyte + "\n" + "B\tdevice\n", SEVERAL,
         2 + static_cast<int>(pieces(MEGABYTE + 1)) + 1},
        {"NUL bytes: a NUL line, a NUL in the serial", HEADER + nul_lines, READY, 3},
        {"invalid UTF-8 around the TAB", HEADER + utf8, READY, 3},
        {"a state word cut by the 255-byte limit", HEADER + split, NONE, 3},
        {"a cut state word still makes a second device", HEADER + split + "C\tdevice\n", SEVERAL,
         4},
        {"a state word ending at the limit", HEADER + at_limit + "\n", READY, 3},
        {"a thousand devices", HEADER + devices(1000, "device"), SEVERAL, 1001},
        {"a thousand devices, only the last one usable",
         HEADER + devices(999, "recovery") + "LAST\tdevice\n", SEVERAL, 1001},
        {"a thousand devices in unknown states", HEADER + devices(1000, "sideload"), SEVERAL, 1001},
    };
}

using HostileOutputTest = FakePlatformTest;

TEST_F(HostileOutputTest, ScanReadsTheWholeOutputInBoundedPieces) {
    for (const HostileCase &c : hostile_cases()) {
        fake::reset();
        fake::on_pipe(DEVICES, c.output);
        EXPECT_EQ(check_adb_connection(), c.verdict == READY ? 1 : 0) << c.name;
        EXPECT_EQ(fake::console(), c.verdict == READY  ? texts::CONNECTED
                                   : c.verdict == NONE ? texts::NOT_CONNECTED
                                                       : texts::SEVERAL_DEVICES)
            << c.name;
        EXPECT_EQ(fake::pipe_bytes_handed_out(DEVICES), c.output.size()) << c.name;
        EXPECT_EQ(fake::pipe_reads(DEVICES), c.reads) << c.name;
        // One line buffer, asked for its own size every time.
        EXPECT_EQ(fake::largest_pipe_read_size(), 256) << c.name;
        EXPECT_EQ(fake::open_pipe_count(), 0) << c.name;
    }
}

TEST_F(HostileOutputTest, ScanTakesNoHeapWhateverTheOutput) {
    if (!heap_hooks_installed()) {
        GTEST_SKIP() << "heap use is counted through AddressSanitizer's hooks";
    }
    // The count sees an allocation made outside the fake.
    program_allocations = 0;
    counting = true;
    std::string *probe = new std::string(100, 'x');
    counting = false;
    delete probe;
    ASSERT_GE(program_allocations.load(), 1);

    for (const HostileCase &c : hostile_cases()) {
        fake::reset();
        fake::on_pipe(DEVICES, c.output);
        program_allocations = 0;
        counting = true;
        check_adb_connection();
        counting = false;
        EXPECT_EQ(program_allocations.load(), 0) << c.name;
    }
}

} // namespace
