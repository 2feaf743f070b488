// XTEST button presses for the gesture latency benchmark.
//
//     gesture_probe press BUTTON   for each line on stdin: press and release BUTTON, then print the
//                                  CLOCK_MONOTONIC time (ns) at which the press was sent
//     gesture_probe bare BUTTON N  N presses seen through a RECORD context of its own, with nothing
//                                  else: prints the delivery times (send to RECORD reply) and the
//                                  recording thread's CPU time per press, as one JSON line

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/record.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The seconds are widened before multiplying, so the product is computed in 64 bits: 12 s and 345
// ns give 12000000345. Press and arrival times both come from this clock, which is what lets them
// be subtracted across threads.
int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Time this thread has spent on a CPU, in ns.
int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// xcb_connect returns a connection object even when it fails, so the error has to be asked for.
// Failure ends the process, and callers need no check.
xcb_connection_t * connect() {
    xcb_connection_t * c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "gesture_probe: no X server\n");
        std::exit(1);
    }
    return c;
}

// The time is taken before the requests are queued, so a latency measured from it includes sending
// them. The release follows at once, so the button isn't left held down.
int64_t press(xcb_connection_t * c, uint8_t button) {
    const int64_t t = nowNs();
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // XCB buffers requests; without the flush the press could stay in this process.
    xcb_flush(c);
    return t;
}

int pressLines(uint8_t button) {
    xcb_connection_t * c = connect();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::printf("%lld\n", static_cast<long long>(press(c, button)));
        // Output to a pipe is buffered, so without this a program waiting for the time of its
        // press before sending the next line would stall.
        std::fflush(stdout);
    }
    xcb_disconnect(c);
    return 0;
}

int bare(uint8_t button, int count) {
    // An enabled RECORD context keeps streaming replies on the connection that enabled it, so that
    // connection is kept apart from the one that creates and disables the context. Presses go out
    // on a third.
    xcb_connection_t * control = connect();
    xcb_connection_t * data = connect();
    xcb_connection_t * sender = connect();
    xcb_record_context_t context = xcb_generate_id(control);
    xcb_record_range_t range{};
    range.device_events.first = XCB_BUTTON_PRESS;
    range.device_events.last = XCB_BUTTON_PRESS;
    const xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
    // The checked request waits for the server's verdict, so the context exists before the other
    // connection enables it. Requests on different connections have no order of their own.
    if (xcb_generic_error_t * e = xcb_request_check(
            control, xcb_record_create_context_checked(control, context, 0, 1, 1, &clients, &range))) {
        std::fprintf(stderr, "gesture_probe: no RECORD context\n");
        std::free(e);
        return 1;
    }
    xcb_record_enable_context_cookie_t cookie = xcb_record_enable_context(data, context);
    xcb_flush(data);

    // Only the main thread touches sent. Until the join, seen and cpu belong to the recording
    // thread, so neither needs a lock.
    std::vector<int64_t> sent(static_cast<size_t>(count));
    std::vector<int64_t> seen;
    std::atomic<bool> ready{false};
    int64_t cpu = 0;
    std::thread recorder([&] {
        const int fd = xcb_get_file_descriptor(data);
        ready = true;
        const int64_t cpu0 = threadCpuNs();
        while (int(seen.size()) < count) {
            void * reply = nullptr;
            xcb_generic_error_t * error = nullptr;
            bool any = false;
            // The one enable request is answered by many replies, all under the same sequence
            // number. Each pass drains those that have already arrived.
            while (xcb_poll_for_reply(data, cookie.sequence, &reply, &error)) {
                std::free(error);
                if (!reply) {
                    break;
                }
                auto * r = static_cast<xcb_record_enable_context_reply_t *>(reply);
                const int length = xcb_record_enable_context_data_length(r);
                const uint8_t * bytes = xcb_record_enable_context_data(r);
                // Events are 32 bytes each on the wire, and the bound keeps a shorter tail from
                // being read. A reply with 64 bytes of data is examined at offsets 0 and 32.
                for (int at = 0; r->category == 0 && at + 32 <= length; at += 32) {
                    // The top bit of the type only marks events made with SendEvent, so it is
                    // masked off. The next byte holds the button number.
                    if ((bytes[at] & 0x7F) == XCB_BUTTON_PRESS && bytes[at + 1] == button) {
                        seen.push_back(nowNs());
                    }
                }
                std::free(reply);
                any = true;
            }
            // Sleeps only after a pass that found nothing, because XCB may already have read
            // replies off the socket, and poll would not report those.
            if (!any) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 1000);
            }
        }
        cpu = threadCpuNs() - cpu0;
    });
    // This shows only that the thread is running, not that the server has begun recording, hence
    // the pause that follows.
    while (!ready) {
        std::this_thread::yield();
    }
    // Let the context start before the first press.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < count; i++) {
        sent[size_t(i)] = press(sender, button);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    // After the join, seen and cpu can be read here without further synchronisation.
    recorder.join();
    std::printf("{\"deliveryNs\":[");
    for (int i = 0; i < count; i++) {
        // Press i is paired with arrival i, which holds only while nothing else presses this
        // button during the run, as the context records all clients.
        std::printf("%s%lld", i ? "," : "", static_cast<long long>(seen[size_t(i)] - sent[size_t(i)]));
    }
    std::printf("],\"cpuNsPerEvent\":%.0f}\n", double(cpu) / count);
    xcb_record_disable_context(control, context);
    xcb_record_free_context(control, context);
    xcb_flush(control);
    xcb_disconnect(sender);
    xcb_disconnect(data);
    xcb_disconnect(control);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "press") == 0) {
        return pressLines(uint8_t(std::atoi(argv[2])));
    }
    if (argc >= 4 && std::strcmp(argv[1], "bare") == 0) {
        return bare(uint8_t(std::atoi(argv[2])), std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: gesture_probe press BUTTON | gesture_probe bare BUTTON COUNT\n");
    return 2;
}
