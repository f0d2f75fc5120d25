// The messages of the background workers that the frame drains besides the solver's. Their
// producers (update check and download, problem report, job runner, batch export) come with
// their own modules; the frame already takes their channels so each drain is tested now,
// with fakes, and every producer that lands later only has to send.
#pragma once

#include "common/channel.h"

#include <cstdint>
#include <string>
#include <variant>

namespace norvik {

// The update state, which is also the update channels' message. The variant index is the
// "Discriminant" the memory line prints.
struct UpdateState {
    enum class Kind : uint8_t { Idle, Checking, UpToDate, Available, Downloading, Failed, Installing };
    Kind kind = Kind::Idle;
    std::string text;
    bool operator==(const UpdateState&) const = default;
};

// The problem report's one result: empty text on success.
struct ReportResult {
    bool ok = true;
    std::string error;
};
enum class ReportStatus : uint8_t { Idle, Sending, Sent, Failed };

// The job runner's messages and the status the frame derives from the latest one.
struct RunnerMessage {
    enum class Kind : uint8_t { Idle = 0, Running = 1, Paused = 2, Finished = 3, Failed = 4 };
    Kind kind = Kind::Idle;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t failed = 0;
    std::string text;
};
struct RunnerStatus {
    RunnerMessage::Kind kind = RunnerMessage::Kind::Idle;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t failed = 0;
    std::string text;
    bool active() const { return kind == RunnerMessage::Kind::Running || kind == RunnerMessage::Kind::Paused; }
};
struct RunnerHandle {
    Channel<RunnerMessage>::Receiver messages;
    RunnerMessage latest;
};

// The batch export's messages.
struct BatchExportEvent {
    enum class Kind : uint8_t { Idle, Starting, Progress, Finished, Failed };
    Kind kind = Kind::Idle;
    uint64_t done = 0;
    uint64_t failed = 0;
    uint64_t skipped = 0;
    double elapsed_secs = 0;
    std::string message;
    bool running() const { return kind == Kind::Starting || kind == Kind::Progress; }
};
struct BatchExportHandle {
    Channel<BatchExportEvent>::Receiver events;
    BatchExportEvent latest;
};

}  // namespace norvik
