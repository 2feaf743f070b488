/*
 * Serialises a loaded context and its tensors into a model file through an atomic file. The calls
 * go open, begin, tensor for each record, then commit, or discard to abandon the output. begin and
 * tensor return nothing: each write refreshes err from the file, while open and commit also return
 * success or failure.
 */
#include "model-writer.h"

#include "context.h"

#include <cstring>

bool parakeet_model_writer::open(const std::string & path) {
    const bool ok = file.open(path);
    err = file.error();
    return ok;
}

void parakeet_model_writer::write(const void * data, size_t n) {
    file.write({static_cast<const char *>(data), n});
    err = file.error();
}

void parakeet_model_writer::begin(const parakeet_context & ctx, int32_t ftype) {
    const parakeet_hparams & hp = ctx.model.hparams;
    const uint32_t magic = GGML_FILE_MAGIC;
    write(&magic, sizeof(magic));
    for (const parakeet_hparam_info & info : parakeet_hparam_table) {
        put_i32(info.field == &parakeet_hparams::ftype ? ftype : hp.*info.field);
    }
    const parakeet_filters & filters = ctx.model.filters;
    put_i32(filters.n_mel);
    put_i32(filters.n_bins);
    write(filters.data.data(), filters.data.size() * sizeof(float));
    put_i32((int32_t) ctx.window.size());
    write(ctx.window.data(), ctx.window.size() * sizeof(float));
    // No count precedes the durations, so their number has to match the n_tdt_durations written in
    // the header.
    for (int32_t d : ctx.model.tdt_durations) {
        put_i32(d);
    }
    put_i32(ctx.vocab.n_vocab);
    for (int32_t i = 0; i < ctx.vocab.n_vocab; ++i) {
        const std::string & piece = parakeet_vocab_piece(ctx.vocab, i);
        put_i32((int32_t) piece.size());
        write(piece.data(), piece.size());
    }
}

// ne needs at least n_dims entries. nbytes is not stored, so a reader must derive it from the type
// and sizes. The three leading integers are the 12 bytes that read_ahead fetches first.
void parakeet_model_writer::tensor(const std::string & name, int32_t n_dims, ggml_type type, const int64_t * ne,
                                   const void * data, size_t nbytes) {
    put_i32(n_dims);
    put_i32((int32_t) name.size());
    put_i32((int32_t) type);
    for (int i = 0; i < n_dims; ++i) {
        put_i32((int32_t) ne[i]);
    }
    write(name.data(), name.size());
    write(data, nbytes);
}

bool parakeet_model_writer::commit() {
    const bool ok = file.commit();
    err = file.error();
    return ok;
}

void parakeet_model_writer::discard() {
    // err is not refreshed here, so the code of an earlier failure is kept.
    file.discard();
}

const char * parakeet_model_writer::error() const {
    return file.notRegular() ? "it exists and is not a regular file" : std::strerror(err);
}
