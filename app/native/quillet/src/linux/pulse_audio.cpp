#include "pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "numbers.h"

namespace quillet::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// A server that accepts the connection but does not answer counts as none after this long.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(500);

struct Query {
    bool done = false;
    bool failed = false;
    std::vector<AudioProcess> processes;
};

const char * property(const pa_proplist * p, const char * key) {
    const char * value = pa_proplist_gets(p, key);
    return value && *value ? value : nullptr;
}

// Streams of the same process make one entry, at the place of its first stream.
void addStream(Query & q, const pa_source_output_info & info) {
    AudioProcess stream;
    stream.runningInput = !info.corked;
    if (const char * pid = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        stream.pid = processIdOfProperty(pid);
    }
    const char * bundle = property(info.proplist, PA_PROP_APPLICATION_ID);
    if (!bundle) {
        bundle = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    }
    if (bundle) {
        stream.bundleId = bundle;
    }
    if (stream.pid) {
        for (AudioProcess & known : q.processes) {
            if (known.pid == stream.pid) {
                known.runningInput = known.runningInput || stream.runningInput;
                if (!known.bundleId) {
                    known.bundleId = std::move(stream.bundleId);
                }
                return;
            }
        }
    }
    q.processes.push_back(std::move(stream));
}

void onSourceOutput(pa_context *, const pa_source_output_info * info, int eol, void * data) {
    auto & q = *static_cast<Query *>(data);
    if (eol < 0) {
        q.failed = true;
    } else if (eol > 0) {
        q.done = true;
    } else if (info) {
        addStream(q, *info);
    }
}

void onState(pa_context * context, void * data) {
    auto & q = *static_cast<Query *>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            if (pa_operation * op = pa_context_get_source_output_info_list(context, onSourceOutput, data)) {
                pa_operation_unref(op);
            } else {
                q.failed = true;
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: q.failed = true; break;
        default: break;
    }
}

}  // namespace

std::optional<int32_t> processIdOfProperty(std::string_view text) {
    // Digits only, at most ten of them: no sign, no white space.
    if (text.empty() || text.size() > 10 || text[0] < '0' || text[0] > '9') {
        return std::nullopt;
    }
    const auto pid = holvarn::parseDecimal(text);
    if (!pid || *pid <= 0 || *pid > INT32_MAX) {
        return std::nullopt;
    }
    return int32_t(*pid);
}

std::optional<std::vector<AudioProcess>> PulseAudioProcesses::processes() {
    pa_mainloop * loop = pa_mainloop_new();
    if (!loop) {
        return std::nullopt;
    }
    pa_context * context = pa_context_new(pa_mainloop_get_api(loop), "quillet");
    Query q;
    if (context) {
        pa_context_set_state_callback(context, onState, &q);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            q.failed = true;
        }
        const Clock::time_point deadline = Clock::now() + kAnswerTimeout;
        while (!q.done && !q.failed) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0 || pa_mainloop_prepare(loop, int(left)) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0) {
                q.failed = true;
            }
        }
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    if (!context || !q.done) {
        return std::nullopt;
    }
    return std::move(q.processes);
}

}  // namespace quillet::pulse
