// One zstd frame streamed into a file: text goes through a zstd stream (level 3, one
// thread, no dictionary) into an 8 KiB buffer that is written out whenever it fills, so an
// export holds one node's text at a time, never the document. Opened for creation or for
// appending a further frame to a file that has some already.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace norvik {

class ZstdFrameFile {
public:
    enum class Mode { Truncate, Append };
    ZstdFrameFile() = default;
    ~ZstdFrameFile();
    ZstdFrameFile(const ZstdFrameFile&) = delete;
    ZstdFrameFile& operator=(const ZstdFrameFile&) = delete;

    // Opens (creating when missing) the file; the error is the system's text.
    Status open(const std::filesystem::path& path, Mode mode);
    // The compression stream; the error is zstd's text.
    Status start_frame(int level = 3);
    // Compresses `text` into the frame; the error is the system's or zstd's text.
    Status write(std::string_view text);
    // Ends the frame and writes what it still holds (the frame is complete afterwards).
    Status end_frame();
    // Writes out the buffer.
    Status flush();
    // Asks the system to put the file on the disk, then closes it.
    Status sync_and_close();
    // Closes, reporting a failed close (a file whose folder is synced as a whole later).
    Status close_checked();
    // Closes without syncing (after a failure).
    void close();

private:
    Status drain_buffer();
    int fd_ = -1;
    ZSTD_CCtx* cctx_ = nullptr;
    char buf_[8192];
    size_t used_ = 0;
};

}  // namespace norvik
