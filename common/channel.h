// An unbounded multi-producer channel with non-blocking receive. Long operations report
// through one; the receiver polls once a frame and learns when every sender is gone, so
// nobody waits forever on a thread that died without a final message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace norvik {

enum class RecvStatus { Value, Empty, Closed };

// Called after every send and every closed sender (the window sets it to wake its loop,
// which otherwise sleeps until its next repaint). Thread-safe to call; set it only while no
// channel is in use, at window start and end.
inline std::atomic<void (*)()>& channel_wake_hook() {
    static std::atomic<void (*)()> hook{nullptr};
    return hook;
}
inline void set_channel_wake_hook(void (*hook)()) { channel_wake_hook().store(hook); }
inline void wake_channel_owner() {
    if (auto h = channel_wake_hook().load()) h();
}

template <typename T>
class Channel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        int senders = 0;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
        Sender(const Sender& o) : s_(o.s_) { add(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept { std::swap(s_, o.s_); return *this; }
        ~Sender() { close(); }

        // Never blocks; the channel is unbounded.
        void send(T value) const {
            if (!s_) return;
            {
                std::lock_guard lk(s_->mu);
                s_->items.push_back(std::move(value));
            }
            s_->cv.notify_all();
            wake_channel_owner();
        }
        // Drops this sender early (as its destruction would).
        void close() {
            if (!s_) return;
            {
                std::lock_guard lk(s_->mu);
                --s_->senders;
            }
            s_->cv.notify_all();
            s_.reset();
            wake_channel_owner();
        }

    private:
        void add() {
            if (!s_) return;
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

        // Non-blocking: a value, Empty while senders remain, Closed once all are gone and
        // the queue is drained.
        RecvStatus try_recv(T& out) {
            std::lock_guard lk(s_->mu);
            return pop(out);
        }
        std::optional<T> try_recv() {
            T v{};
            if (try_recv(v) == RecvStatus::Value) return v;
            return std::nullopt;
        }
        // Blocks up to `timeout` for a value.
        RecvStatus recv_timeout(T& out, std::chrono::milliseconds timeout) {
            std::unique_lock lk(s_->mu);
            s_->cv.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
            return pop(out);
        }
        bool closed() const {
            std::lock_guard lk(s_->mu);
            return s_->items.empty() && s_->senders == 0;
        }

    private:
        RecvStatus pop(T& out) {
            if (!s_->items.empty()) {
                out = std::move(s_->items.front());
                s_->items.pop_front();
                return RecvStatus::Value;
            }
            return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace norvik
