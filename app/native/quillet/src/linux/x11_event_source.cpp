#include "x11_event_source.h"

#include <xcb/record.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "poll_run_loop.h"
#include "x11_connection.h"

namespace quillet::x11 {

namespace {

// The category of a recorded reply that carries the server's events (RECORD's FromServer).
constexpr uint8_t kCategoryFromServer = 0;

class RecordTap : public EventTap, public PollWaiter {
public:
    RecordTap(PollRunLoop & loop, TapHandler handler, std::unique_ptr<Connection> control,
              std::unique_ptr<Connection> data, xcb_record_context_t context)
            : loop_(loop), handler_(std::move(handler)), control_(std::move(control)), data_(std::move(data)),
              context_(context) {
        loop_.waiter = this;
    }

    ~RecordTap() override {
        setEnabled(false);
        xcb_record_free_context(control_->xcb(), context_);
        xcb_flush(control_->xcb());
        loop_.waiter = nullptr;
    }

    void setEnabled(bool enabled) override {
        if (enabled == enabled_) {
            return;
        }
        if (enabled) {
            cookie_ = xcb_record_enable_context(data_->xcb(), context_);
            xcb_flush(data_->xcb());
        } else {
            xcb_record_disable_context(control_->xcb(), context_);
            xcb_flush(control_->xcb());
        }
        enabled_ = enabled;
    }

    void fill(std::vector<pollfd> & fds) override {
        // XCB may already hold replies it read with an earlier request: take those before waiting.
        deliverRecorded();
        // Once the connection broke there is nothing to wait for but stop().
        if (!data_->broken()) {
            fds.push_back({xcb_get_file_descriptor(data_->xcb()), POLLIN, 0});
        }
    }

    void dispatch(const std::vector<pollfd> &, size_t) override { deliverRecorded(); }

private:
    // Delivers what the server recorded since the last call.
    void deliverRecorded() {
        void * reply = nullptr;
        xcb_generic_error_t * error = nullptr;
        while (enabled_ && xcb_poll_for_reply(data_->xcb(), cookie_.sequence, &reply, &error)) {
            std::free(error);
            error = nullptr;
            if (!reply) {
                break;
            }
            auto * r = static_cast<xcb_record_enable_context_reply_t *>(reply);
            if (r->category == kCategoryFromServer) {
                const uint8_t * bytes = xcb_record_enable_context_data(r);
                const int length = xcb_record_enable_context_data_length(r);
                // Device events arrive as whole 32-byte events, several to a reply at times.
                for (int at = 0; at + 32 <= length; at += 32) {
                    deliver(bytes + at);
                }
            }
            std::free(reply);
            reply = nullptr;
        }
    }

    void deliver(const uint8_t * raw) {
        xcb_button_press_event_t e;
        std::memcpy(&e, raw, sizeof e);
        if ((e.response_type & 0x7F) != XCB_BUTTON_PRESS) {
            return;
        }
        const int64_t button = buttonNumberOfXButton(e.detail);
        if (button < 0) {
            return;
        }
        handler_(InputEvent{kEventTypeOtherMouseDown, button, flagsOfState(e.state)});
    }

    PollRunLoop & loop_;
    TapHandler handler_;
    std::unique_ptr<Connection> control_;
    std::unique_ptr<Connection> data_;
    xcb_record_context_t context_;
    xcb_record_enable_context_cookie_t cookie_{};
    bool enabled_ = false;
};

}  // namespace

int64_t buttonNumberOfXButton(uint8_t button) {
    if (button == 2) {
        return 2;
    }
    if (button >= 8) {
        return int64_t(button) - 5;
    }
    return -1;
}

std::unique_ptr<RunLoop> RecordEventSource::createRunLoop() {
    return PollRunLoop::make();
}

std::unique_ptr<EventTap> RecordEventSource::createTap(RunLoop & loop, TapHandler handler) {
    std::unique_ptr<Connection> control = Connection::open();
    std::unique_ptr<Connection> data = Connection::open();
    if (!control || !data) {
        return nullptr;
    }
    const xcb_query_extension_reply_t * ext = xcb_get_extension_data(control->xcb(), &xcb_record_id);
    if (!ext || !ext->present) {
        return nullptr;
    }
    xcb_record_context_t context = xcb_generate_id(control->xcb());
    xcb_record_range_t range{};
    range.device_events.first = XCB_BUTTON_PRESS;
    range.device_events.last = XCB_BUTTON_PRESS;
    const xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
    xcb_generic_error_t * error = xcb_request_check(
        control->xcb(), xcb_record_create_context_checked(control->xcb(), context, 0, 1, 1, &clients, &range));
    if (error) {
        std::free(error);
        return nullptr;
    }
    return std::make_unique<RecordTap>(static_cast<PollRunLoop &>(loop), std::move(handler), std::move(control),
                                       std::move(data), context);
}

uint64_t RecordEventSource::flagsState() {
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c) {
        return 0;
    }
    xcb_query_pointer_reply_t * r = xcb_query_pointer_reply(c->xcb(), xcb_query_pointer(c->xcb(), c->root()), nullptr);
    if (!r) {
        return 0;
    }
    const uint64_t flags = flagsOfState(r->mask);
    std::free(r);
    return flags;
}

}  // namespace quillet::x11
