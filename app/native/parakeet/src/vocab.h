// The vocabulary of SentencePiece-style pieces: loading, rendering as text and tokenizing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct parakeet_model_reader;

struct parakeet_vocab {
    int32_t n_vocab = 8192;
    size_t max_token_len = 0;

    std::map<std::string, int32_t> token_to_id;
    std::map<int32_t, std::string> id_to_token;

    int32_t token_unk = 0;
    int32_t token_bos = 0;
    int32_t token_blank = 0;
    int32_t token_eos = 0;
};

// U+2581, the word-boundary marker of the pieces.
extern const std::string parakeet_word_marker;

// Reads the file's vocabulary section, which must hold n_vocab pieces; adds the blank piece and the
// special ids. Logs as the loader.
bool parakeet_vocab_load(parakeet_model_reader & r, int32_t n_vocab, parakeet_vocab & vocab);

// The piece of id, or an empty string for an id without one (never inserts into the vocabulary).
const std::string & parakeet_vocab_piece(const parakeet_vocab & vocab, int32_t id);

std::string parakeet_piece_to_text(const std::string & piece, bool is_first);
bool parakeet_is_special_piece(const std::string & piece);
