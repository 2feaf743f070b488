// The model file's writer, in the loader's layout: magic, header, filter bank, window, durations and
// vocabulary, then one record per tensor. The file replaces its path whole or not at all.
#pragma once

#include "files.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct parakeet_context;

struct parakeet_model_writer {
    holvarn::AtomicFile file;
    int err = 0;  // errno of the first failure

    bool open(const std::string & path);

    // Everything before the tensor records, from a loaded context, with ftype in place of its own.
    void begin(const parakeet_context & ctx, int32_t ftype);
    void tensor(const std::string & name, int32_t n_dims, ggml_type type, const int64_t * ne, const void * data,
                size_t nbytes);

    bool commit();
    void discard();

    uint64_t bytes() const { return file.bytesWritten(); }
    const std::string & temp_path() const { return file.tempPath(); }
    const char * error() const;

private:
    void write(const void * data, size_t n);
    void put_i32(int32_t v) { write(&v, sizeof(v)); }
};
