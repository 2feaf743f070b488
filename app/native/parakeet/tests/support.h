// What the engine's white-box tests share: the fixture files, a capturing log and small loaders.
#pragma once

#include "context.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

struct log_capture {
    std::string text;
    std::vector<ggml_log_level> levels;
};

inline void capture_log(ggml_log_level level, const char * text, void * user_data) {
    auto * c = (log_capture *) user_data;
    c->text += text;
    c->levels.push_back(level);
}

// Installs a capturing log callback for the lifetime of the object.
struct scoped_log {
    log_capture cap;
    scoped_log() { parakeet_log_set(capture_log, &cap); }
    ~scoped_log() { parakeet_log_set(nullptr, nullptr); }
    bool has(const std::string & s) const { return cap.text.find(s) != std::string::npos; }
};

// The first CPU of set, alone: for pinning a test's thread to one core.
inline cpu_set_t first_cpu_of(const cpu_set_t & set) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    return one;
}

inline std::string fixture(const std::string & name) {
    return std::string(PARAKEET_FIXTURES) + "/" + name;
}

inline std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline parakeet_context_params cpu_params() {
    parakeet_context_params p = parakeet_context_default_params();
    p.use_gpu = false;
    return p;
}

inline parakeet_context * load_file(const std::string & name) {
    return parakeet_init_from_file_with_params_no_state(fixture(name).c_str(), cpu_params());
}

inline parakeet_context * load_buffer(std::vector<uint8_t> & data) {
    return parakeet_init_from_buffer_with_params_no_state(data.data(), data.size(), cpu_params());
}

// Gaussian samples of deviation 0.3.
inline std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> out(n);
    for (auto & v : out) {
        v = dist(rng);
    }
    return out;
}
