// Runs the Parakeet engine on a job described in JSON and writes everything the numpy reference is
// compared with: per run the result code, frame counts, segments with every token's data, the
// engine's own features and its encoder output.
//
// Job: {"model": PATH, "threads": N, "out_dir": DIR,
//       "runs": [{"call": "full"|"chunk"|"mel", "samples": F32_FILE, "mel": F32_FILE,
//                 "reset_state": BOOL, "n_chunk_frames": N}, ...]}
// "samples" are raw float32 16 kHz samples; "mel" raw float32 features (frames x n_mels) installed
// with parakeet_set_mel_with_state before the run. One state and one parameter record serve all runs
// (so a chunk's written-back n_chunk_frames carries over unless a run sets it). "mel" only computes
// the features of the run's samples.
// Output: DIR/result.json, DIR/mel_I.f32 (n_len x n_mels), DIR/enc_I.f32 (encoder frames x n_audio_state).

#include "parakeet.h"
#include "parakeet-debug.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Turns a JSON job into engine calls on one context and one state, and stores the results as files
// to compare. main parses the job and run_job loads the model, then for each run reads the inputs,
// installs given features, makes the chosen call and reads the results back from the state before
// the next run can replace them. Numbers and text go to result.json, the float arrays to raw files
// named there. An input that cannot be used ends the loop, but the runs finished by then are still
// written.
void log_errors_only(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

bool read_f32(const std::string & path, std::vector<float> & out) {
    // Opening at the end makes tellg return the file size, so the vector can be sized before the
    // single read. A size that is not a multiple of 4 is refused, as it cannot be whole floats; an
    // empty file succeeds with an empty vector.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        return false;
    }
    const std::streamsize size = f.tellg();
    if (size < 0 || size % 4 != 0) {
        return false;
    }
    out.resize(size / 4);
    f.seekg(0);
    return size == 0 || static_cast<bool>(f.read(reinterpret_cast<char *>(out.data()), size));
}

bool write_f32(const std::string & path, const float * data, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(n * sizeof(float)));
    return static_cast<bool>(f);
}

// Copies the segments the state holds now into JSON, an empty array when there are none. The
// strings are copied too, so the result stays usable after the next run or the release of the
// state.
json segments_of(parakeet_context * ctx, parakeet_state * state) {
    json segs = json::array();
    for (int i = 0; i < parakeet_full_n_segments_from_state(state); ++i) {
        json toks = json::array();
        for (int j = 0; j < parakeet_full_n_tokens_from_state(state, i); ++j) {
            const parakeet_token_data td = parakeet_full_get_token_data_from_state(state, i, j);
            toks.push_back({
                {"id", td.id},
                {"duration_idx", td.duration_idx},
                {"duration", td.duration},
                {"frame", td.frame},
                {"p", td.p},
                {"plog", td.plog},
                {"t0", td.t0},
                {"t1", td.t1},
                {"word_start", td.word_start},
                {"piece", parakeet_full_get_token_text_from_state(ctx, state, i, j)},
            });
        }
        segs.push_back({
            {"t0", parakeet_full_get_segment_t0_from_state(state, i)},
            {"t1", parakeet_full_get_segment_t1_from_state(state, i)},
            {"text", parakeet_full_get_segment_text_from_state(state, i)},
            {"tokens", toks},
        });
    }
    return segs;
}

// Returns 0 when each run got its inputs and result.json could be opened and written, otherwise 1.
// An engine call that fails does not change this: its code is stored as the rc of its run.
int run_job(const json & job) {
    const std::string out_dir = job.at("out_dir").get<std::string>();
    const std::string model_path = job.at("model").get<std::string>();

    parakeet_context_params cparams = parakeet_context_default_params();
    cparams.use_gpu = false;
    parakeet_context * ctx = parakeet_init_from_file_with_params_no_state(model_path.c_str(), cparams);
    if (!ctx) {
        std::fprintf(stderr, "parakeet_ref_dump: cannot load %s\n", model_path.c_str());
        return 1;
    }
    parakeet_state * state = parakeet_init_state(ctx);
    if (!state) {
        std::fprintf(stderr, "parakeet_ref_dump: cannot create a state\n");
        parakeet_free(ctx);
        return 1;
    }

    parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    params.n_threads = job.value("threads", 1);

    const int n_mels = parakeet_model_n_mels(ctx);
    const int d_model = parakeet_model_n_audio_state(ctx);
    json runs = json::array();
    int status = 0;
    int index = 0;
    for (const json & run : job.at("runs")) {
        params.reset_state = run.value("reset_state", true);
        if (run.contains("n_chunk_frames")) {
            params.n_chunk_frames = run.at("n_chunk_frames").get<int>();
        }
        std::vector<float> samples;
        if (run.contains("samples") && !read_f32(run.at("samples").get<std::string>(), samples)) {
            std::fprintf(stderr, "parakeet_ref_dump: cannot read samples of run %d\n", index);
            status = 1;
            break;
        }
        if (run.contains("mel")) {
            std::vector<float> mel;
            // The size must be whole frames: with 128 mel bands, 1280 values are 10 frames and
            // 1300 are refused. The check comes before the call, whose frame count is a division
            // that would drop the remainder.
            if (!read_f32(run.at("mel").get<std::string>(), mel) || mel.size() % n_mels != 0 ||
                parakeet_set_mel_with_state(ctx, state, mel.data(), static_cast<int>(mel.size() / n_mels), n_mels) !=
                    0) {
                std::fprintf(stderr, "parakeet_ref_dump: cannot install the features of run %d\n", index);
                status = 1;
                break;
            }
        }
        const std::string call = run.value("call", "full");
        const float * pcm = samples.empty() ? nullptr : samples.data();
        const int n_pcm = static_cast<int>(samples.size());
        int rc = 0;
        if (call == "mel") {
            if (n_pcm > 0) {
                rc = parakeet_pcm_to_mel_with_state(ctx, state, pcm, n_pcm, params.n_threads);
            }
        } else if (call == "chunk") {
            // The chunk call takes the record by address and can write to it, while the full call
            // gets a copy; n_chunk_frames is therefore read from the record again for the result
            // below.
            rc = parakeet_chunk(ctx, state, &params, pcm, n_pcm);
        } else {
            rc = parakeet_full_with_state(ctx, state, params, pcm, n_pcm);
        }

        int n_len = 0;
        int n_mel = 0;
        const float * mel = parakeet_debug_get_mel(state, &n_len, &n_mel);
        const int n_enc = parakeet_debug_n_enc_frames(state);
        json r = {
            {"rc", rc},
            {"n_len", n_len},
            {"n_len_org", parakeet_n_len_from_state(state)},
            {"n_enc_frames", n_enc},
            {"n_chunk_frames", params.n_chunk_frames},
            {"segments", segments_of(ctx, state)},
        };
        const std::string mel_file = "mel_" + std::to_string(index) + ".f32";
        write_f32(out_dir + "/" + mel_file, mel, static_cast<size_t>(n_len) * static_cast<size_t>(n_mel));
        r["mel"] = mel_file;
        std::vector<float> enc(static_cast<size_t>(d_model) * static_cast<size_t>(n_enc));
        // The output is kept only if the engine reports as many frames as n_enc. A mel run is left
        // out because it only computes features, so encoder frames in the state would belong to an
        // earlier run.
        if (call != "mel" && n_enc > 0 && parakeet_debug_get_encoder_output(state, enc.data(), enc.size()) == n_enc) {
            const std::string enc_file = "enc_" + std::to_string(index) + ".f32";
            write_f32(out_dir + "/" + enc_file, enc.data(), enc.size());
            r["enc"] = enc_file;
        }
        runs.push_back(r);
        ++index;
    }

    std::ofstream out(out_dir + "/result.json");
    // The replace handler is needed because a token's piece may end inside a UTF-8 character; the
    // default handler would throw on such bytes and the results would not be written.
    out << json({{"runs", runs}}).dump(1, ' ', false, json::error_handler_t::replace) << "\n";

    parakeet_free_state(state);
    parakeet_free(ctx);
    return out ? status : 1;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: parakeet_ref_dump JOB.json\n");
        return 2;
    }
    parakeet_log_set(log_errors_only, nullptr);
    // Parse errors, missing keys and wrong types are exceptions of the JSON library, derived from
    // std::exception. They give exit code 2, apart from the 1 of a failed load or run.
    try {
        std::ifstream f(argv[1]);
        if (!f) {
            std::fprintf(stderr, "parakeet_ref_dump: cannot open %s\n", argv[1]);
            return 2;
        }
        return run_job(json::parse(f));
    } catch (const std::exception & e) {
        std::fprintf(stderr, "parakeet_ref_dump: %s\n", e.what());
        return 2;
    }
}
