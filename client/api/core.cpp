// The public embedding face (mmr_client.h) over one channel of the core. No exception leaves
// it: what the core or the embedder's callbacks throw becomes an error result, a notice or
// the channel's end.
#include <atomic>
#include <exception>

#include "client/api/mmr_client.h"
#include "client/channel_conn.h"
#include "client/client_core.h"

namespace mmr::client {

struct Core::Impl {
    explicit Impl(ClientConfig config) : core(std::move(config)) {}
    // The channel is torn down in the body, while every member is still alive: its closed handler
    // uses ended, events and core, and ended, declared last, would otherwise be destroyed before
    // it. The channel is null when Create failed early.
    ~Impl() {
        if (channel) {
            channel->Close("stopped");
            channel.reset();  // joins
        }
    }

    ClientCore core;
    CoreEvents events;
    std::unique_ptr<ChannelConn> channel;
    std::atomic<bool> ended{false};
};

namespace {

ClientConfig FromCoreConfig(CoreConfig config) {
    ClientConfig c;
    // Assigns only the base part; the fields ClientConfig adds keep their defaults.
    static_cast<CoreConfig&>(c) = std::move(config);
    return c;
}

}  // namespace

std::unique_ptr<Core> Core::Create(CoreConfig config, std::unique_ptr<ChannelTransport> transport,
                                   CoreEvents events, std::string* error) noexcept {
    // Gives the steps below a string to write to when the caller passed none.
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    try {
        if (!transport) {
            *error = "no channel transport";
            return nullptr;
        }
        auto impl = std::make_unique<Impl>(FromCoreConfig(std::move(config)));
        // The handlers below capture this raw pointer. It stays valid after the unique_ptr moves
        // into Core, since the Impl itself does not move on the heap.
        Impl* p = impl.get();
        p->events = std::move(events);
        p->core.SetNoticeSink(p->events.notice);
        p->core.SetLogSink(p->events.log_line);
        if (!p->core.config().log_path.empty() &&
            !p->core.log().Open(p->core.config().log_path, error))
            return nullptr;
        if (!PrepareFramesDir(p->core.config().frames_dir, error))
            return nullptr;
        p->channel = std::make_unique<ChannelConn>(p->core, std::move(transport), 1);
        // Both handlers are set before Start, so a channel that ends right away still finds them.
        p->core.SetSinkFailureHandler([p](const std::string& cause) { p->channel->Close(cause); });
        p->channel->SetClosedHandler([p](const std::string& reason) {
            // Set before the event is delivered, so a closed callback that asks Ended() gets true.
            p->ended.store(true);
            if (!p->events.closed)
                return;
            try {
                p->events.closed(reason);
            } catch (const std::exception& e) {
                p->core.Notice(std::string("the closed event's handler threw: ") + e.what());
            } catch (...) {
                p->core.Notice("the closed event's handler threw");
            }
        });
        if (!p->channel->Start(error))
            return nullptr;
        // The constructor is private, which rules out make_unique here.
        return std::unique_ptr<Core>(new Core(std::move(impl)));
    } catch (const std::exception& e) {
        *error = std::string("cannot create the client core: ") + e.what();
    } catch (...) {
        *error = "cannot create the client core";
    }
    return nullptr;
}

Core::Core(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop ends the channel, then the destruction of impl_ runs ~Impl, which closes it again and joins
// whatever Stop could not.
Core::~Core() {
    Stop();
}

bool Core::PushBytes(const void* data, size_t size) noexcept {
    // A null pointer with size 0 is let through to the channel; only null with a size is refused
    // here.
    if (data == nullptr && size > 0)
        return false;
    return impl_->channel->PushBytes(static_cast<const uint8_t*>(data), size);
}

void Core::PushClosed() noexcept {
    impl_->channel->PushClosed();
}

void Core::Stop() noexcept {
    // Closing comes before the join, which would otherwise wait on threads that nobody had told to
    // end.
    impl_->channel->Close("stopped");
    impl_->core.SignalStop();
    // On one of the core's own threads (a callback), the join waits for the destructor.
    if (!impl_->core.OnOwnThread())
        impl_->channel->Join();
}

bool Core::Ended() const noexcept {
    return impl_->ended.load();
}

}  // namespace mmr::client
