// Machine facts behind small interfaces that tests replace: free memory, the process's
// memory use, processor counts and affinity.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace norvik {

// Free physical memory and the process's own use, in bytes.
class MemoryInfo {
public:
    virtual ~MemoryInfo() = default;
    // Memory the system can give without swapping (MemAvailable), or nothing.
    virtual std::optional<uint64_t> available_bytes() const = 0;
    // Total physical memory, or nothing.
    virtual std::optional<uint64_t> total_bytes() const = 0;
    // The process's private committed memory (resident anonymous + swapped), or nothing.
    virtual std::optional<uint64_t> process_commit_bytes() const = 0;
};

// The real machine, from /proc.
const MemoryInfo& system_memory();

// A fixed answer, for tests.
class FixedMemoryInfo : public MemoryInfo {
public:
    explicit FixedMemoryInfo(std::optional<uint64_t> avail, std::optional<uint64_t> total = std::nullopt,
                             std::optional<uint64_t> commit = std::nullopt)
        : avail_(avail), total_(total), commit_(commit) {}
    std::optional<uint64_t> available_bytes() const override { return avail_; }
    std::optional<uint64_t> total_bytes() const override { return total_; }
    std::optional<uint64_t> process_commit_bytes() const override { return commit_; }

private:
    std::optional<uint64_t> avail_, total_, commit_;
};

// Peak resident set of this process (VmHWM), in bytes; 0 when unknown.
uint64_t peak_rss_bytes();

// Logical processors of the machine; 8 when the system reports 0.
unsigned logical_cpu_count();

// Processors this process may run on (bits 0..63 of its affinity mask, ascending), or
// nothing when the mask cannot be read.
std::optional<std::vector<int>> allowed_processors();
// Binds the calling thread to one processor; false when refused.
bool pin_current_thread(int cpu);
// Names the calling thread (at most 15 bytes are kept).
void name_current_thread(const char* name);

}  // namespace norvik
