/*
 * Turns queued sections, the manifest and the index into compressed frames and keeps track of
 * where each one lands. Every frame passes through compress_and_append, which advances
 * next_offset_ only after a full write. The locations gathered on the way are what
 * write_index_section finally records, so the groups must be flushed and the manifest written
 * before it is called.
 */
#include "src/export/companion_file.h"

#include "src/export/cbor.h"

#include <zstd.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace norvik {

namespace {

std::atomic<long long> g_fail_after{-1};
std::atomic<long long> g_written{0};

}  // namespace

void set_companion_write_fail_after_for_tests(long long bytes) {
    // Counting restarts at zero, so the limit applies to bytes written from this call on.
    g_written.store(0);
    g_fail_after.store(bytes);
}

void encode_location(Bytes& out, uint64_t offset, uint64_t length) {
    CborWriter w(out);
    w.map(2);
    w.text("offset");
    w.unsigned_integer(offset);
    w.text("length");
    w.unsigned_integer(length);
}

bool CompanionWriter::append(const std::vector<uint8_t>& compressed, size_t n, std::string& why) {
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done;
        const long long limit = g_fail_after.load();
        if (limit >= 0) {
            // With a limit of 100 and 60 bytes already counted, a chunk of 50 is cut to 40; the
            // next pass finds no room and fails with ENOSPC, like a disk that fills up in
            // mid-frame.
            const long long room = limit - g_written.load();
            if (room <= 0) {
                why = std::strerror(ENOSPC);
                return false;
            }
            chunk = std::min<size_t>(chunk, size_t(room));
        }
        const ssize_t w = ::write(fd_, compressed.data() + done, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            return false;
        }
        done += size_t(w);
        g_written.fetch_add(w);
    }
    return true;
}

FrameLocation CompanionWriter::write_frame(std::span<const uint8_t> bytes) {
    return compress_and_append(bytes, "write blob");
}

FrameLocation CompanionWriter::compress_and_append(std::span<const uint8_t> bytes, const char* write_context) {
    if (first_error_) return {};
    // The bound is zstd's worst case, so the output fits; only the first n bytes of the buffer are
    // the frame.
    scratch_.resize(ZSTD_compressBound(bytes.size()));
    const size_t n = ZSTD_compress2(cctx_, scratch_.data(), scratch_.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) {
        record_error(fmt::format("zstd encode: {}", ZSTD_getErrorName(n)));
        return {};
    }
    std::string why;
    if (!append(scratch_, n, why)) {
        // The file may now end in part of a frame that next_offset_ does not count. Later offsets
        // stay right only because the recorded error stops further frames.
        record_error(fmt::format("{}: {}", write_context, why));
        return {};
    }
    const FrameLocation at{next_offset_, n};
    next_offset_ += n;
    return at;
}

void CompanionWriter::queue_section(std::string name, Bytes bytes) {
    pending_.emplace_back(std::move(name), std::move(bytes));
    if (pending_.size() >= kCompanionGroupSize) flush_group();
}

void CompanionWriter::flush_group() {
    if (pending_.empty()) return;
    // The position this group's dictionary frame is about to take in groups_, 0 for the first
    // flush.
    const uint32_t g = uint32_t(groups_.size());
    groups_.push_back(write_frame(encode_group_blob(dictionary)));
    for (auto& [name, bytes] : pending_) {
        const FrameLocation at = write_frame(bytes);
        sections_[name] = {at.offset, at.length, g};
    }
    pending_.clear();
    // Table indices inside a section refer to the dictionary it was encoded with, so a section
    // must be queued before the flush that ends that dictionary.
    dictionary = GroupDictionary{};
}

FrameLocation CompanionWriter::write_manifest_section(const ExportMetadata& meta,
                                                      const std::vector<ExportNode>& nodes) {
    if (first_error_) return {};
    Bytes out;
    CborWriter w(out);
    // A CBOR map states its pair count up front, so this must equal the pairs written below;
    // encode_metadata_cbor supplies both key and value of one of them.
    w.map(5);
    w.text("version");
    w.unsigned_integer(kCompanionVersion);
    w.text("kind");
    w.text("manifest");
    encode_metadata_cbor(out, "metadata", meta);
    w.text("actions");
    w.array(actions.actions.size());
    for (const auto& a : actions.actions) encode_action_cbor(out, a);
    w.text("nodes");
    w.array(nodes.size());
    for (const auto& n : nodes) encode_node_cbor(n, out);
    manifest_ = compress_and_append(out, "write section");
    return manifest_;
}

FrameLocation CompanionWriter::write_index_section(const ExportMetadata& meta) {
    if (first_error_) return {};
    Bytes out;
    CborWriter w(out);
    w.map(6);
    w.text("format_version");
    w.unsigned_integer(kCompanionVersion);
    w.text("precision");
    w.text("u8");
    w.text("group_size");
    w.unsigned_integer(kCompanionGroupSize);
    w.text("groups");
    w.array(groups_.size());
    for (const auto& g : groups_) encode_location(out, g.offset, g.length);
    w.text("sections");
    w.map(2);
    w.text("manifest");
    encode_location(out, manifest_.offset, manifest_.length);
    w.text("rivers");
    w.map(sections_.size());
    // std::map iterates by name, so the order here does not depend on the order of queueing.
    for (const auto& [name, s] : sections_) {
        w.text(name);
        w.map(3);
        w.text("g");
        w.unsigned_integer(s.group);
        w.text("offset");
        w.unsigned_integer(s.offset);
        w.text("length");
        w.unsigned_integer(s.length);
    }
    encode_metadata_cbor(out, "meta", meta);
    return compress_and_append(out, "write section");
}

}  // namespace norvik
