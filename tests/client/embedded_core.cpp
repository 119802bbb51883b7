/*
 * Records what an embedded core writes and reports, so that a test thread can wait for it. The
 * transport and the event callbacks fill one shared EmbedderSide under its mutex and notify its
 * condition variable, on which the waiting methods sleep until their condition holds or time runs
 * out. Transport and callbacks each hold a shared_ptr to it, so it lives as long as they do.
 */
#include "tests/client/embedded_core.h"

#include <gtest/gtest.h>

namespace mmr::client::testing {

std::optional<MmrResultHeader> EmbedderSide::Message(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // n counts from 0, so Message(0) needs one message written and Message(2) needs three.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return written.size() > n; }))
        return std::nullopt;
    // Decoding a shorter message would read past its end; it gives nullopt, as a timeout does.
    if (written[n].size() < kMmrResultHeaderSize)
        return std::nullopt;
    return MmrDecodeResultHeader(written[n].data());
}

bool EmbedderSide::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return closed.has_value(); });
}

std::optional<std::string> EmbedderSide::WaitNotice(const std::string& part) {
    std::unique_lock<std::mutex> lock(mu);
    std::optional<std::string> found;
    // Each wake-up scans from the first notice, so one that came before the call counts too; among
    // several matches the last is kept.
    cv.wait_for(lock, std::chrono::seconds(5), [&] {
        for (const std::string& n : notices) {
            if (n.find(part) != std::string::npos)
                found = n;
        }
        return found.has_value();
    });
    return found;
}

size_t EmbedderSide::Written() {
    std::lock_guard<std::mutex> lock(mu);
    return written.size();
}

bool CaptureTransport::Write(const uint8_t* data, size_t size) {
    // The hook runs before mu is taken, so it may call Written() without deadlock, and this
    // message is not yet counted.
    if (side_->on_write)
        side_->on_write();
    std::lock_guard<std::mutex> lock(side_->mu);
    side_->written.emplace_back(data, data + size);
    side_->cv.notify_all();
    return true;
}

CoreEvents CaptureEvents(const std::shared_ptr<EmbedderSide>& side) {
    CoreEvents e;
    e.notice = [side](const std::string& text) {
        std::lock_guard<std::mutex> lock(side->mu);
        side->notices.push_back(text);
        side->cv.notify_all();
    };
    e.log_line = [side](const std::string& line) {
        std::lock_guard<std::mutex> lock(side->mu);
        side->log.push_back(line);
        side->cv.notify_all();
    };
    e.closed = [side](const std::string& reason) {
        std::lock_guard<std::mutex> lock(side->mu);
        side->closed = reason;
        side->cv.notify_all();
    };
    return e;
}

std::unique_ptr<Core> MakeCore(CoreConfig config, const std::shared_ptr<EmbedderSide>& side,
                               CoreEvents events) {
    std::string error;
    std::unique_ptr<Core> core = Core::Create(
        std::move(config), std::make_unique<CaptureTransport>(side), std::move(events), &error);
    EXPECT_TRUE(core) << error;
    return core;
}

std::vector<uint8_t> Command(int32_t id, int32_t session, std::vector<uint8_t> payload) {
    return MmrCommand(id, session, payload).Bytes();
}

}  // namespace mmr::client::testing
