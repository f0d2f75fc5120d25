/*
 * Reads memory and processor figures from the system, and sets the affinity and name of the
 * calling thread. The memory figures go through proc_kb, which opens and scans its file on each
 * call, so nothing is cached and two figures may come from slightly different moments.
 */
#include "common/platform/system.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace norvik {

namespace {

// Reads "Key:   123 kB" from a /proc file, in bytes.
std::optional<uint64_t> proc_kb(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    size_t klen = std::strlen(key);
    while (std::getline(in, line)) {
        // The colon must follow the key directly, so a longer name with the same beginning does
        // not match. "MemTotal:  2048 kB" gives 2048 * 1024 = 2,097,152 bytes.
        if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':') {
            unsigned long long v = 0;
            if (std::sscanf(line.c_str() + klen + 1, "%llu", &v) == 1) return uint64_t(v) * 1024;
        }
    }
    return std::nullopt;
}

class ProcMemoryInfo : public MemoryInfo {
public:
    std::optional<uint64_t> available_bytes() const override { return proc_kb("/proc/meminfo", "MemAvailable"); }
    std::optional<uint64_t> total_bytes() const override { return proc_kb("/proc/meminfo", "MemTotal"); }
    std::optional<uint64_t> process_commit_bytes() const override {
        auto anon = proc_kb("/proc/self/status", "RssAnon");
        auto swap = proc_kb("/proc/self/status", "VmSwap");
        if (!anon) return std::nullopt;
        // A missing swap figure counts as 0, whereas a missing RssAnon makes the whole result
        // unknown.
        return *anon + swap.value_or(0);
    }
};

}  // namespace

const MemoryInfo& system_memory() {
    static ProcMemoryInfo info;
    return info;
}

uint64_t peak_rss_bytes() { return proc_kb("/proc/self/status", "VmHWM").value_or(0); }

unsigned logical_cpu_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // hardware_concurrency may itself return 0 when the count is unknown, which leads to the fixed
    // 8 below.
    if (n <= 0) n = std::thread::hardware_concurrency();
    return n > 0 ? unsigned(n) : 8u;
}

std::optional<std::vector<int>> allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    std::vector<int> out;
    // Only processors 0 to 63 are listed, even when the mask allows higher ones.
    for (int i = 0; i < 64 && i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) out.push_back(i);
    return out;
}

bool pin_current_thread(int cpu) {
    // Keeps the number within the bits that a cpu_set_t holds before CPU_SET uses it.
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

void name_current_thread(const char* name) {
    // Linux allows 16 bytes for a thread name, terminator included, and refuses longer ones;
    // snprintf cuts the name to 15 bytes so that it is accepted.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s", name);
    ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace norvik
