// The Windows platform layer's system facts and settings: where DLLs are
// loaded from, whether the computer may sleep, the clock, the process id and
// the version of Windows.
#include "../platform.h"

#include "platform_win32.h"

namespace {

// ntdll's own, declared in the DDK only: the version Windows is, whatever the
// manifest of the calling program says.
using RtlGetVersionFn = LONG(WINAPI *)(OSVERSIONINFOW *);

unsigned long long ticks_of(const FILETIME &time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

} // namespace

void restrict_library_search() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool keep_system_awake(bool awake, bool *was_awake) {
    const EXECUTION_STATE KEPT_AWAKE = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
    EXECUTION_STATE before = SetThreadExecutionState(awake ? KEPT_AWAKE : ES_CONTINUOUS);
    if (before == 0) {
        return false;
    }
    // Only a continuous request counts: a state the thread never set (Wine
    // answers ES_SYSTEM_REQUIRED without ES_CONTINUOUS at first) holds
    // nothing.
    *was_awake = (before & KEPT_AWAKE) == KEPT_AWAKE;
    return true;
}

bool get_local_time(LocalTime *time) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    SYSTEMTIME local;
    FILETIME utc_ticks;
    FILETIME local_ticks;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&utc, &utc_ticks) || !SystemTimeToFileTime(&local, &local_ticks)) {
        return false;
    }
    // 100-nanosecond ticks: 600,000,000 make a minute. The offset is a
    // whole number of minutes; the rounding only absorbs the milliseconds.
    const long long TICKS_PER_MINUTE = 600000000;
    long long difference = static_cast<long long>(ticks_of(local_ticks) - ticks_of(utc_ticks));
    long long rounded = difference >= 0
                            ? (difference + TICKS_PER_MINUTE / 2) / TICKS_PER_MINUTE
                            : -((-difference + TICKS_PER_MINUTE / 2) / TICKS_PER_MINUTE);
    time->year = local.wYear;
    time->month = local.wMonth;
    time->day = local.wDay;
    time->hour = local.wHour;
    time->minute = local.wMinute;
    time->second = local.wSecond;
    time->utc_offset_minutes = static_cast<int>(rounded);
    return true;
}

bool get_windows_version(unsigned *major, unsigned *minor, unsigned *build) {
    // ntdll is in every process: no library is loaded here.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    RtlGetVersionFn rtl_get_version;
    if (ntdll == nullptr || !win32::load_function(ntdll, "RtlGetVersion", &rtl_get_version)) {
        return false;
    }
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtl_get_version(&info) != 0) {
        return false;
    }
    *major = info.dwMajorVersion;
    *minor = info.dwMinorVersion;
    *build = info.dwBuildNumber;
    return true;
}

unsigned get_process_id() {
    return GetCurrentProcessId();
}

unsigned long long get_milliseconds() {
    return GetTickCount64();
}
