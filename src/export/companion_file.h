// The companion file's container: a 16-byte header ("NRXV", u32 version 2, u64 index
// offset), then one-shot zstd frames back to back (content size in each frame header, no
// checksum, no dictionary): per group a dictionary frame followed by its sections' frames,
// then the CBOR manifest, then the CBOR index that locates every frame. Each frame is
// compressed on its own so a reader decompresses only the runouts it shows.
//
// `CompanionWriter` is the state of one export, used by the exporting thread alone. The
// first failed frame write is kept; every later frame operation then does nothing, so the
// walk can finish and the export fail with that one message.
#pragma once

#include "src/export/companion_records.h"
#include "src/export/json_export.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace norvik {

inline constexpr std::array<uint8_t, 4> kCompanionMagic{'N', 'R', 'X', 'V'};
inline constexpr uint32_t kCompanionVersion = 2;
inline constexpr size_t kCompanionHeaderLen = 16;
inline constexpr size_t kCompanionGroupSize = 100;

struct FrameLocation {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const FrameLocation&) const = default;
};

struct SectionLocation {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t group = 0;
};

// Appends the map {"offset", "length"}.
void encode_location(Bytes& out, uint64_t offset, uint64_t length);

// Test seam: frame writes fail (as a full disk) once this many bytes of frames have been
// written by this process in total; negative disables it.
void set_companion_write_fail_after_for_tests(long long bytes);

class CompanionWriter {
public:
    // Appends frames to `fd` (open for writing, positioned at byte 16) through `cctx`,
    // which keeps its level. Neither is owned.
    CompanionWriter(int fd, ZSTD_CCtx* cctx) : fd_(fd), cctx_(cctx) {}

    // Compresses `bytes` in one call and appends the frame; (0, 0) when skipped or failed
    // (first errors "zstd encode: {}", "write blob: {}").
    FrameLocation write_frame(std::span<const uint8_t> bytes);
    // Queues an encoded section; a full queue (100) flushes the group.
    void queue_section(std::string name, Bytes bytes);
    // The group frame, then the pending sections' frames in queue order; nothing when
    // none are pending. Starts a fresh dictionary.
    void flush_group();
    // The manifest frame: {"version", "kind", "metadata", "actions", "nodes"}.
    FrameLocation write_manifest_section(const ExportMetadata& meta, const std::vector<ExportNode>& nodes);
    // The index frame: groups, the manifest's location, every section and the metadata.
    FrameLocation write_index_section(const ExportMetadata& meta);

    const std::optional<std::string>& first_error() const { return first_error_; }
    void record_error(std::string text) {
        if (!first_error_) first_error_ = std::move(text);
    }
    uint64_t next_offset() const { return next_offset_; }
    const std::vector<FrameLocation>& groups() const { return groups_; }
    const std::map<std::string, SectionLocation>& sections() const { return sections_; }
    size_t pending() const { return pending_.size(); }

    ActionTable actions;         // the global action table
    GroupDictionary dictionary;  // of the group being filled
    uint32_t node_counter = 0;
    uint32_t section_counter = 0;

private:
    // The manifest and index frames report a failed write as "write section: {}".
    FrameLocation compress_and_append(std::span<const uint8_t> bytes, const char* write_context);
    bool append(const std::vector<uint8_t>& compressed, size_t n, std::string& why);

    int fd_;
    ZSTD_CCtx* cctx_;
    uint64_t next_offset_ = kCompanionHeaderLen;
    std::optional<std::string> first_error_;
    std::vector<std::pair<std::string, Bytes>> pending_;
    std::vector<FrameLocation> groups_;
    std::map<std::string, SectionLocation> sections_;
    FrameLocation manifest_;
    std::vector<uint8_t> scratch_;
};

}  // namespace norvik
