/*
 * Supplies model bytes to the loader from a file or a memory buffer and counts them on the way.
 * Each source becomes a set of read, eof and close callbacks whose context points at the source
 * itself, so the source must outlive the loader. The reader drains the chunks queued by read_ahead
 * before it calls the loader again, and adds what it hands out to consumed. The string and float
 * readers check a length against left() before reading.
 */
#include "model-reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace {

size_t file_read(void * ctx, void * output, size_t read_size) {
    return fread(output, 1, read_size, static_cast<parakeet_file_source *>(ctx)->f);
}

bool file_eof(void * ctx) {
    // feof turns true once a read has run into the end, so after a read that stops exactly at the
    // last byte this still answers false, where buffer_eof answers true.
    return feof(static_cast<parakeet_file_source *>(ctx)->f) != 0;
}

void file_close(void * ctx) {
    auto * src = static_cast<parakeet_file_source *>(ctx);
    if (src->f) {
        fclose(src->f);
        src->f = nullptr;
    }
}

size_t buffer_read(void * ctx, void * output, size_t read_size) {
    auto * src = static_cast<parakeet_buffer_source *>(ctx);
    // An offset past size must give 0, because the unsigned subtraction would wrap to a huge
    // count.
    const size_t left = src->offset < src->size ? src->size - src->offset : 0;
    const size_t n = std::min(read_size, left);
    if (n > 0) {
        memcpy(output, src->data + src->offset, n);
    }
    src->offset += n;
    return n;
}

bool buffer_eof(void * ctx) {
    auto * src = static_cast<parakeet_buffer_source *>(ctx);
    return src->offset >= src->size;
}

void buffer_close(void *) {}

}  // namespace

bool parakeet_file_open(parakeet_file_source & src, const char * path) {
    src.f = fopen(path, "rb");
    if (!src.f) {
        return false;
    }
    struct stat st;
    src.size = fstat(fileno(src.f), &st) == 0 && S_ISREG(st.st_mode) ? (int64_t) st.st_size : -1;
    return true;
}

parakeet_model_loader parakeet_file_loader(parakeet_file_source & src) {
    return {&src, file_read, file_eof, file_close};
}

parakeet_model_loader parakeet_buffer_loader(parakeet_buffer_source & src) {
    return {&src, buffer_read, buffer_eof, buffer_close};
}

size_t parakeet_model_reader::read(void * dst, size_t n) {
    auto * out = (uint8_t *) dst;
    size_t got = 0;
    while (got < n && !ahead.empty()) {
        const std::vector<uint8_t> & chunk = ahead.front();
        const size_t k = std::min(n - got, chunk.size() - ahead_pos);
        memcpy(out + got, chunk.data() + ahead_pos, k);
        got += k;
        ahead_pos += k;
        if (ahead_pos == chunk.size()) {
            ahead.pop_front();
            ahead_pos = 0;
        }
    }
    if (got < n && !ended) {
        // The loader's answer is capped at the request, so an overstated count cannot push got
        // past n.
        got += std::min(loader->read(loader->context, out + got, n - got), n - got);
    }
    consumed += (int64_t) got;
    return got;
}

bool parakeet_model_reader::eof() {
    return ahead.empty() && (ended || loader->eof(loader->context));
}

void parakeet_model_reader::read_ahead(int64_t n) {
    int64_t fetched = 0;
    // The first piece is a record's three leading integers: a loader that reports every read as
    // complete shows the end of the records only through eof right after them.
    const size_t lead = 3 * sizeof(int32_t);
    const size_t max_chunk = (size_t) 1 << 20;
    while (fetched < n && !ended) {
        // For n of 2 MiB the requests are 12 bytes, 1 MiB, then 1 MiB less 12 bytes.
        const size_t want = fetched == 0 ? std::min<size_t>(lead, (size_t) n)
                                         : (size_t) std::min<int64_t>(n - fetched, (int64_t) max_chunk);
        std::vector<uint8_t> chunk(want);
        size_t got = std::min(loader->read(loader->context, chunk.data(), want), want);
        if (got < want || loader->eof(loader->context)) {
            ended = true;
            if (fetched == 0 && got == want) {
                // A full first piece with eof already set counts as no record: its bytes are
                // dropped and size becomes consumed.
                got = 0;
            }
        }
        chunk.resize(got);
        fetched += (int64_t) got;
        if (got > 0) {
            ahead.push_back(std::move(chunk));
        }
    }
    if (ended) {
        // consumed leaves out bytes still queued, so this sum is the true total when ahead was
        // empty on entry.
        size = consumed + fetched;
    }
}

int64_t parakeet_model_reader::left() const {
    return size >= 0 ? std::max<int64_t>(size - consumed, 0) : INT64_MAX;
}

bool parakeet_model_reader::read_string(std::string & out, int64_t n) {
    out.clear();
    if (n < 0 || n > left()) {
        return false;
    }
    char chunk[4096];
    while (n > 0) {
        const size_t want = (size_t) std::min<int64_t>(n, sizeof(chunk));
        const size_t got = read(chunk, want);
        out.append(chunk, got);
        if (got != want) {
            return false;
        }
        n -= (int64_t) got;
    }
    return true;
}

bool parakeet_model_reader::read_floats(std::vector<float> & out, int64_t n) {
    out.clear();
    // Dividing what is left, instead of multiplying n, keeps the test from overflowing: with 10
    // bytes left, 2 floats pass and 3 fail.
    if (n < 0 || n > left() / (int64_t) sizeof(float)) {
        return false;
    }
    out.resize((size_t) n);
    return read_exact(out.data(), (size_t) n * sizeof(float));
}
