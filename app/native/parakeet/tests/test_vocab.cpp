// Piece rendering, the tokenizer and the vocabulary queries.
#include "support.h"

#include <map>

namespace {

TEST(ParakeetText, PieceRendering) {
    const std::string mk = "\xE2\x96\x81";
    const struct {
        std::string piece;
        bool first;
        std::string text;
    } cases[] = {
        {mk + "hello", false, " hello"},
        {mk + "hello", true, "hello"},
        {mk + mk + "a", false, "  a"},
        {mk + mk + "a", true, " a"},
        {"ing", true, "ing"},
        {"a" + mk + "b", true, "a b"},
        {mk, false, " "},
        {mk, true, ""},
        {"_x", false, "_x"},
        {"<s>", false, ""},
        {"</s>", false, ""},
        {"<unk>", true, ""},
        {"[BLANK]", false, ""},
        {"<|endoftext|>", false, "<|endoftext|>"},
        {"\xE2\x96", false, "\xE2\x96"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(parakeet_piece_to_text(c.piece, c.first), c.text) << c.piece << " " << c.first;
        char buf[64];
        EXPECT_EQ(parakeet_token_to_text(c.piece.c_str(), c.first, buf, sizeof(buf)), (int32_t) c.text.size());
        EXPECT_EQ(std::string(buf), c.text);
    }

    char small[4] = {'z', 'z', 'z', 'z'};
    EXPECT_EQ(parakeet_token_to_text((mk + "hello").c_str(), false, small, 1), 6);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'z');
    EXPECT_EQ(parakeet_token_to_text((mk + "hello").c_str(), false, small, 4), 6);
    EXPECT_STREQ(small, " he");
    EXPECT_EQ(parakeet_token_to_text((mk + "hello").c_str(), false, nullptr, 0), 6);
}

struct tok_model {
    parakeet_context * ctx = nullptr;
    std::map<std::string, int> id;
    tok_model() {
        ctx = load_file("vocab_tok.bin");
        if (ctx) {
            for (int i = 0; i < parakeet_n_vocab(ctx); ++i) {
                id[parakeet_token_to_str(ctx, i)] = i;
            }
        }
    }
    ~tok_model() { parakeet_free(ctx); }
};

TEST(ParakeetText, Tokenizer) {
    scoped_log log;
    tok_model m;
    ASSERT_NE(m.ctx, nullptr) << log.cap.text;
    const std::string mk = "\xE2\x96\x81";
    auto ids = [&](std::initializer_list<const char *> pieces) {
        std::vector<int> out;
        for (const char * p : pieces) {
            out.push_back(m.id.at(p));
        }
        return out;
    };
    const int unk = parakeet_token_unk(m.ctx);
    const struct {
        std::string text;
        std::vector<int> tokens;
    } cases[] = {
        {"", ids({"\xE2\x96\x81"})},
        {"the cat", ids({"\xE2\x96\x81the",
                         "\xE2\x96\x81"
                         "c",
                         "at"})},
        {"a  b", ids({"\xE2\x96\x81"
                      "a",
                      "\xE2\x96\x81\xE2\x96\x81", "b"})},
        {"a\tb", ids({"\xE2\x96\x81"
                      "a",
                      "\xE2\x96\x81", "b"})},
        {"ax", {m.id.at(mk + "a"), unk}},
        {"\xC3\xA9"
         "t",
         ids({"\xE2\x96\x81", "\xC3\xA9"
                              "t"})},
        {"\xC3\xA9", {m.id.at(mk), unk}},
        {"\xE4\xB8\xAD"
         "a",
         {m.id.at(mk), unk, m.id.at("a")}},
        {"<s>", ids({"\xE2\x96\x81", "<", "s", ">"})},
        {"[BLANK]", {m.id.at(mk), unk, unk, unk, unk, unk, unk, unk}},
        {"\xE2\x96", {m.id.at(mk), unk}},
    };
    for (const auto & c : cases) {
        int out[32];
        const int n = parakeet_tokenize(m.ctx, c.text.c_str(), out, 32);
        ASSERT_GE(n, 0) << c.text;
        EXPECT_EQ(std::vector<int>(out, out + n), c.tokens) << c.text;
        EXPECT_EQ(parakeet_token_count(m.ctx, c.text.c_str()), (int) c.tokens.size()) << c.text;
    }

    log.cap.text.clear();
    int out[2] = {-5, -5};
    EXPECT_EQ(parakeet_tokenize(m.ctx, "the cat", out, 2), -3);
    EXPECT_EQ(out[0], -5);
    EXPECT_TRUE(log.has("parakeet_tokenize: too many resulting tokens: 3 (max 2)\n"));
}

TEST(ParakeetText, TokenQueries) {
    scoped_log log;
    tok_model m;
    ASSERT_NE(m.ctx, nullptr);
    EXPECT_STREQ(parakeet_token_to_str(m.ctx, 2), "\xE2\x96\x81the");
    EXPECT_STREQ(parakeet_token_to_str(m.ctx, 1000), "");
    EXPECT_EQ(m.ctx->vocab.id_to_token.count(1000), 0u);
    EXPECT_EQ(parakeet_token_bos(m.ctx), 12);
    EXPECT_EQ(m.ctx->vocab.token_eos, 17);
    EXPECT_EQ(parakeet_token_blank(m.ctx), 40);
    EXPECT_EQ(m.ctx->vocab.max_token_len, 7u);
}

}  // namespace
