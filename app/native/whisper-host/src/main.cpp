/*
 * Runs the speech service: it loads the models, then answers frames from standard input one at a
 * time, in order, until the input ends, a frame is malformed or a reply cannot be written. The
 * Whisper model is required and the Parakeet one optional. Diagnostics go to standard error, which
 * keeps them apart from the replies.
 */
#include <csignal>
#include <cstdio>
#include <cinttypes>
#include <string>
#include <vector>

#include <whisper.h>

#include "cli.h"
#include "parakeet_runner.h"
#include "protocol.h"
#include "version.h"
#include "whisper_model_check.h"
#include "whisper_runner.h"

int main(int argc, char ** argv) {
    using namespace holvarn;

    // A reader that has gone away then shows as a failed write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv + 1, argv + argc);
    // Fetched before parsing because its flash_attn is the default that the options may override.
    whisper_context_params cparams = whisper_context_default_params();
    const auto opts = parse_args(args, cparams.flash_attn);
    if (!opts) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Help and version are settled before any model is loaded; if both are given, help wins.
    if (opts->help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (opts->version) {
        std::fputs(versionLine("holvarn-whisper").c_str(), stdout);
        return 0;
    }

    const char * const load_failed = "holvarn-whisper: failed to load model\n";
    // In place before the first load, with the same message that an ordinary load failure prints
    // below.
    guard_aborts("holvarn-whisper", load_failed);
    whisper_log_set(discard_log, nullptr);
    cparams.use_gpu = true;
    cparams.flash_attn = opts->flash_attn;
    std::string problem;
    whisper_context * wctx = load_whisper(opts->model, cparams, problem);
    if (!wctx) {
        std::fprintf(stderr, "holvarn-whisper: %s: %s\n", opts->model.c_str(), problem.c_str());
        std::fputs(load_failed, stderr);
        return 3;
    }

    // Stays null when no model was asked for or its load failed. The service starts all the same,
    // and run_parakeet is handed the null.
    ParakeetService * pk = nullptr;
    if (opts->parakeet) {
        pk = parakeet_load(*opts->parakeet);
        if (!pk) {
            std::fputs("holvarn-whisper: parakeet failed to load\n", stderr);
        }
    }

    std::fprintf(stderr, "holvarn-whisper: ready (flash_attn=%s, parakeet=%s)\n", opts->flash_attn ? "on" : "off",
                 pk ? "on" : "off");
    std::fflush(stderr);

    // Kept outside the loop, so that the buffers can be reused from frame to frame.
    std::string header;
    std::vector<float> samples;
    Request req;
    const ByteSource in = stdin_source();
    int status = 0;
    // n counts frames from 1 and serves just the messages.
    for (int64_t n = 1;; ++n) {
        int64_t bad = 0;
        FrameBytes bytes;
        const FrameStatus st = read_frame(in, header, samples, req, bad, &bytes);
        // An end between two frames has no bytes arrived, prints nothing and leaves the status 0.
        if (st == FrameStatus::end) {
            // The end of input still ends the service in order; the sender learns what was dropped.
            if (bytes.arrived > 0 && bytes.expected > 0) {
                std::fprintf(stderr,
                             "holvarn-whisper: input ended inside frame %" PRId64
                             ": %zu of its %zu bytes arrived; it gets no reply\n",
                             n, bytes.arrived, bytes.expected);
            } else if (bytes.arrived > 0) {
                std::fprintf(stderr,
                             "holvarn-whisper: input ended inside frame %" PRId64
                             ": %zu of its 4 length bytes arrived; it gets no reply\n",
                             n, bytes.arrived);
            }
            break;
        }
        // The stream cannot be resynchronised after a protocol error: nothing more is read.
        if (st == FrameStatus::bad_header_length) {
            std::fputs("holvarn-whisper: bad header length\n", stderr);
            status = 4;
            break;
        }
        if (st == FrameStatus::bad_sample_count) {
            std::fprintf(stderr, "holvarn-whisper: bad sample count %" PRId64 "\n", bad);
            status = 4;
            break;
        }
        clamp_samples(samples);
        // Any engine name other than "parakeet" goes to Whisper.
        const Outcome out = req.engine == "parakeet" ? run_parakeet(pk, samples) : run_whisper(wctx, req, samples);
        // A failed request is answered too and the loop goes on; it is a failed write that ends
        // the service.
        if (!reply(req.id, out.ok, out.text, out.ms, out.lang.c_str(), out.retry)) {
            std::fputs("holvarn-whisper: cannot write replies\n", stderr);
            status = 5;
            break;
        }
    }

    // Every way out of the loop is a break, so both models are released whatever the status.
    parakeet_unload(pk);
    whisper_free(wctx);
    return status;
}
