// Model sources: the file and buffer readers behind the parakeet_init_from_* functions, and the
// reader the loader takes every byte through.
#pragma once

#include "parakeet.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

// A model file opened for reading, with its size when it is a regular file (-1 otherwise).
struct parakeet_file_source {
    FILE * f = nullptr;
    int64_t size = -1;
};

// Opens path; false (nothing to close) when it cannot be opened.
bool parakeet_file_open(parakeet_file_source & src, const char * path);
parakeet_model_loader parakeet_file_loader(parakeet_file_source & src);

struct parakeet_buffer_source {
    const uint8_t * data = nullptr;
    size_t size = 0;
    size_t offset = 0;
};

parakeet_model_loader parakeet_buffer_loader(parakeet_buffer_source & src);

// Counts what a loader delivers, so that short reads are caught and, when the input's size is known,
// no count or length read from the file can claim more than is left.
struct parakeet_model_reader {
    parakeet_model_loader * loader = nullptr;
    int64_t size = -1;
    int64_t consumed = 0;

    // Bytes taken from the loader ahead of the caller (see read_ahead), and whether the loader ended.
    std::deque<std::vector<uint8_t>> ahead;
    size_t ahead_pos = 0;
    bool ended = false;

    size_t read(void * dst, size_t n);
    bool eof();

    // For a source of unknown size: takes up to n bytes from the loader into memory, a bounded chunk
    // at a time, so that nothing is allocated for data that never arrives. When the source ends
    // first, its size is known from then on.
    void read_ahead(int64_t n);

    bool read_exact(void * dst, size_t n) { return read(dst, n) == n; }

    template <typename T>
    bool read_value(T & v) {
        return read_exact(&v, sizeof(v));
    }

    bool size_known() const { return size >= 0; }
    int64_t left() const;

    // Reads n bytes without trusting n for the allocation: the string grows with the data that arrives.
    bool read_string(std::string & out, int64_t n);
    bool read_floats(std::vector<float> & out, int64_t n);
};
