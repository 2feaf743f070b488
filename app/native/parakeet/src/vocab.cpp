/*
 * Loads the pieces into two maps, one for each direction, and uses them to turn ids into text and
 * text into ids. Loading must come first, as it sets max_token_len, which bounds the tokenizer's
 * search, and the special ids. Rendering replaces word markers with spaces, and tokenizing does
 * the reverse before it matches pieces.
 */
#include "context.h"
#include "model-reader.h"
#include "parakeet-log.h"

#include <algorithm>
#include <cstring>

const std::string parakeet_word_marker = "\xE2\x96\x81";

bool parakeet_vocab_load(parakeet_model_reader & r, int32_t n_vocab, parakeet_vocab & vocab) {
    const char * func = PARAKEET_LOAD_FUNC;
    int32_t n_pieces = 0;
    if (!r.read_value(n_pieces)) {
        PARAKEET_LOG_ERROR("%s: model file ends inside the vocabulary\n", func);
        return false;
    }
    // The embedding and the joint output are sized by n_vocab; the blank id is the piece count.
    if (n_pieces != n_vocab) {
        PARAKEET_LOG_ERROR("%s: vocabulary has %d pieces, expected n_vocab = %d\n", func, n_pieces, n_vocab);
        return false;
    }

    vocab.n_vocab = n_vocab;
    vocab.max_token_len = 0;
    std::string piece;
    for (int32_t i = 0; i < n_pieces; ++i) {
        int32_t len = 0;
        if (!r.read_value(len) || len < 0 || !r.read_string(piece, len)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the vocabulary (piece %d)\n", func, i);
            return false;
        }
        // An empty piece still takes its id, so the ids after it stay aligned with the file. The
        // tokenizer never looks up a zero-length string.
        if (len == 0) {
            PARAKEET_LOG_WARN("%s: warning: empty-string token in vocab, i = %d\n", func, i);
        }
        // If a piece occurs twice, its text maps to the later id, while both ids still map to the
        // text.
        vocab.token_to_id[piece] = i;
        vocab.id_to_token[i] = piece;
        vocab.max_token_len = std::max(vocab.max_token_len, piece.size());
    }

    // Pieces use ids 0 to n_pieces - 1, so with 8192 pieces blank is 8192. It is entered only in
    // id_to_token, so text can't match it through this entry.
    vocab.token_blank = n_pieces;
    vocab.id_to_token[n_pieces] = "[BLANK]";

    // Tries a, then b, and skips a null name. When neither is in the vocabulary the result is 0,
    // which is also the id of the first piece.
    auto find = [&](const char * a, const char * b) -> int32_t {
        for (const char * p : {a, b}) {
            auto it = p ? vocab.token_to_id.find(p) : vocab.token_to_id.end();
            if (it != vocab.token_to_id.end()) {
                return it->second;
            }
        }
        return 0;
    };
    vocab.token_unk = find("<unk>", nullptr);
    vocab.token_bos = find("<s>", "<|startoftranscript|>");
    vocab.token_eos = find("</s>", "<|endoftext|>");

    PARAKEET_LOG_INFO("%s: loaded vocab with %d tokens (blank_id=%d, unk=%d, bos=%d, eos=%d)\n", func, n_pieces,
                      vocab.token_blank, vocab.token_unk, vocab.token_bos, vocab.token_eos);
    return true;
}

// The reference points into the map or to the static empty string, so callers may keep it only as
// long as the vocabulary entry lives.
const std::string & parakeet_vocab_piece(const parakeet_vocab & vocab, int32_t id) {
    static const std::string empty;
    auto it = vocab.id_to_token.find(id);
    return it != vocab.id_to_token.end() ? it->second : empty;
}

bool parakeet_is_special_piece(const std::string & piece) {
    return piece == "<s>" || piece == "</s>" || piece == "<unk>" || piece == "[BLANK]";
}

// Only a marker at the very start of a text's first piece is dropped, as SentencePiece's decoder does.
std::string parakeet_piece_to_text(const std::string & piece, bool is_first) {
    if (parakeet_is_special_piece(piece)) {
        return std::string();
    }
    const std::string & marker = parakeet_word_marker;
    std::string out;
    out.reserve(piece.size());
    size_t i = 0;
    while (i < piece.size()) {
        // Markers inside a piece become spaces too: marker, a, marker, b gives "a b" as the first
        // piece and " a b" otherwise.
        if (piece.compare(i, marker.size(), marker) == 0) {
            if (!(is_first && i == 0)) {
                out += ' ';
            }
            i += marker.size();
        } else {
            out += piece[i];
            i += 1;
        }
    }
    return out;
}

// Returns the full text length in bytes even when out is too small, so a result of out_size or
// more means the text was cut. The cut is by bytes and can split a UTF-8 character. A null out
// just measures.
int32_t parakeet_token_to_text(const char * piece, bool is_first, char * out, int32_t out_size) {
    // Without memory for the text, an empty one.
    if (out && out_size > 0) {
        out[0] = '\0';
    }
    return parakeet_guard(__func__, (int32_t) 0, [&]() {
        const std::string text = parakeet_piece_to_text(piece ? std::string(piece) : std::string(), is_first);
        if (out && out_size > 0) {
            const size_t n = std::min((size_t) out_size - 1, text.size());
            memcpy(out, text.data(), n);
            out[n] = '\0';
        }
        return (int32_t) text.size();
    });
}

const char * parakeet_token_to_str(parakeet_context * ctx, parakeet_token token) {
    return parakeet_vocab_piece(ctx->vocab, token).c_str();
}

parakeet_token parakeet_token_bos(parakeet_context * ctx) {
    return ctx->vocab.token_bos;
}
parakeet_token parakeet_token_unk(parakeet_context * ctx) {
    return ctx->vocab.token_unk;
}
parakeet_token parakeet_token_blank(parakeet_context * ctx) {
    return ctx->vocab.token_blank;
}

static bool parakeet_is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of a UTF-8 character judged by its lead byte; a continuation or invalid byte counts as 1,
// so the caller always moves on.
static size_t parakeet_utf8_len(unsigned char c) {
    if ((c & 0x80) == 0x00) {
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        return 3;
    }
    if ((c & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}

namespace {

int parakeet_tokenize_impl(parakeet_context * ctx, const char * text, parakeet_token * tokens, int n_max_tokens) {
    const parakeet_vocab & vocab = ctx->vocab;

    // The text always starts with a marker, so "a b" becomes marker, a, marker, b, and null or
    // empty text becomes a single marker. Each whitespace character gives its own marker; runs are
    // not merged.
    std::string norm = parakeet_word_marker;
    for (const char * p = text ? text : ""; *p; ++p) {
        if (parakeet_is_ascii_space((unsigned char) *p)) {
            norm += parakeet_word_marker;
        } else {
            norm += *p;
        }
    }

    std::vector<parakeet_token> ids;
    size_t pos = 0;
    while (pos < norm.size()) {
        const size_t left = norm.size() - pos;
        bool matched = false;
        // Greedy longest match, with lengths in bytes: the first hit is taken and never
        // reconsidered, even if a shorter piece would let the rest match better.
        for (size_t len = std::min(vocab.max_token_len, left); len >= 1; --len) {
            auto it = vocab.token_to_id.find(norm.substr(pos, len));
            // Text that spells a special piece such as "<s>" is not turned into its control id;
            // shorter pieces are tried instead.
            if (it != vocab.token_to_id.end() && !parakeet_is_special_piece(it->first)) {
                ids.push_back(it->second);
                pos += len;
                matched = true;
                break;
            }
        }
        if (!matched) {
            if (vocab.token_unk >= 0) {
                ids.push_back(vocab.token_unk);
            }
            // Skips a whole character, so an unmatched three-byte character gives one unknown
            // token, not three. The limit keeps pos within norm when the text ends inside a
            // character.
            pos += std::min(parakeet_utf8_len((unsigned char) norm[pos]), left);
        }
    }

    const int n = (int) ids.size();
    // Nothing is written when the ids don't fit; the negated count tells the caller how much room
    // is needed.
    if (n > n_max_tokens) {
        PARAKEET_LOG_ERROR("%s: too many resulting tokens: %d (max %d)\n", "parakeet_tokenize", n, n_max_tokens);
        return -n;
    }
    if (n > 0) {
        std::copy(ids.begin(), ids.end(), tokens);
    }
    return n;
}

}  // namespace

// Without memory for the work, no tokens (and the array untouched).
int parakeet_tokenize(parakeet_context * ctx, const char * text, parakeet_token * tokens, int n_max_tokens) {
    return parakeet_guard(__func__, 0, [&]() { return parakeet_tokenize_impl(ctx, text, tokens, n_max_tokens); });
}

// With room for 0 tokens, n tokens come back as -n, which is negated here; no tokens and a failed
// allocation both give 0.
int parakeet_token_count(parakeet_context * ctx, const char * text) {
    return -parakeet_tokenize(ctx, text, nullptr, 0);
}
