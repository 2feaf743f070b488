// The packed weight products against a float64 product of the same weights (f16, bf16 and q8_0
// weights widened as the file stores them), on shapes that reach every tail: token counts that are not a
// multiple of the register tile, input counts across the 256-input passes, and more threads than
// panels.
#include "packed-matmul.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <vector>

namespace {

bool cpu_has_avx512_bf16() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx512bw") && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 5));
}

// Where bf16 weights meet activations rounded to bf16 (vdpbf16ps); elsewhere they are widened to f32.
bool bf16_pairs(int panel) {
    return panel == 32 && cpu_has_avx512_bf16();
}

// out's graph computed on be, and out's values; false when it cannot be allocated or computed.
bool computed(ggml_backend_t be, ggml_context * gctx, ggml_tensor * out, std::vector<float> & got) {
    ggml_cgraph * gf = ggml_new_graph(gctx);
    ggml_build_forward_expand(gf, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be));
    const bool ok = ggml_gallocr_alloc_graph(alloc, gf) && ggml_backend_graph_compute(be, gf) == GGML_STATUS_SUCCESS;
    if (ok) {
        got.resize((size_t) ggml_nelements(out));
        ggml_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));
    }
    ggml_gallocr_free(alloc);
    return ok;
}

struct product_case {
    ggml_type type;
    int64_t K, M_panels, N;
    int threads;
    double tol;  // relative to the largest output
    // The finish: act(scale x + bias) + residual.
    parakeet_packed_act act = PARAKEET_PACKED_NONE;
    float scale = 1.0f;
    bool bias = false, residual = false;
};

double finished(const product_case & c, double x, double bias, double residual) {
    x = c.scale * x + bias;
    if (c.act == PARAKEET_PACKED_SILU) {
        x = x / (1.0 + std::exp(-x));
    }
    if (c.act == PARAKEET_PACKED_RELU) {
        x = std::max(x, 0.0);
    }
    return x + residual;
}

// Each output, with the activations quantized (q8_0) or rounded (bf16 on vdpbf16ps) as the kernels do,
// against float64.
double max_rel_error(const product_case & c, int panel) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " K " << c.K << " M " << c.M_panels * panel << " N "
                                    << c.N << " threads " << c.threads << " panel " << panel);
    const int64_t K = c.K, M = c.M_panels * panel, N = c.N;
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    std::vector<float> w((size_t) (K * M)), y((size_t) (K * N)), bias((size_t) M, 0.0f), res((size_t) (M * N), 0.0f);
    for (float & v : w) {
        v = nd(rng);
    }
    for (float & v : y) {
        v = nd(rng);
    }
    if (c.bias) {
        for (float & v : bias) {
            v = 8 * nd(rng);
        }
    }
    if (c.residual) {
        for (float & v : res) {
            v = 8 * nd(rng);
        }
    }

    std::vector<uint8_t> stored(ggml_row_size(c.type, K) * M);
    if (c.type == GGML_TYPE_F32) {
        std::memcpy(stored.data(), w.data(), stored.size());
    } else {
        ggml_quantize_chunk(c.type, w.data(), stored.data(), 0, M, K, nullptr);
        ggml_get_type_traits(c.type)->to_float(stored.data(), w.data(), K * M);
    }

    ggml_backend_t be = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(be, c.threads);
    ggml_init_params ip = {8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * wctx = ggml_init(ip);
    ggml_tensor * wt = ggml_new_tensor_2d(wctx, c.type, K, M);
    ggml_tensor * yt = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, K, N);
    ggml_tensor * rt = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, M, N);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, be);
    ggml_backend_tensor_set(wt, stored.data(), 0, stored.size());
    ggml_backend_tensor_set(yt, y.data(), 0, y.size() * sizeof(float));
    ggml_backend_tensor_set(rt, res.data(), 0, res.size() * sizeof(float));

    parakeet_packed_weight pw;
    EXPECT_TRUE(parakeet_pack_weight(wt, pw, panel));
    pw.act = c.act;
    pw.scale = c.scale;
    pw.bias = c.bias ? bias.data() : nullptr;

    ggml_init_params gp = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context * gctx = ggml_init(gp);
    ggml_tensor * out = parakeet_packed_mul_mat(gctx, &pw, yt, c.residual ? rt : nullptr);
    std::vector<float> got;
    EXPECT_TRUE(computed(be, gctx, out, got));
    got.resize((size_t) (M * N));  // a failed run compares as zeros

    if (c.type == GGML_TYPE_Q8_0) {
        // The activations as the kernel quantizes them: per 32 values, scale max / 127, to nearest.
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t b = 0; b < K / 32; ++b) {
                float * a = y.data() + n * K + b * 32;
                float amax = 0;
                for (int i = 0; i < 32; ++i) {
                    amax = std::max(amax, std::fabs(a[i]));
                }
                const float d = amax / 127.0f, id = amax > 0 ? 127.0f / amax : 0.0f;
                for (int i = 0; i < 32; ++i) {
                    a[i] = std::nearbyint(a[i] * id) * d;
                }
            }
        }
    }
    if (c.type == GGML_TYPE_BF16 && bf16_pairs(panel)) {
        for (float & v : y) {
            const uint32_t bits = (uint32_t) parakeet_bf16_round(v) << 16;
            std::memcpy(&v, &bits, 4);
        }
    }
    double worst = 0, scale = 0;
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t m = 0; m < M; ++m) {
            double ref = 0;
            for (int64_t k = 0; k < K; ++k) {
                ref += (double) w[m * K + k] * y[n * K + k];
            }
            ref = finished(c, ref, bias[m], res[n * M + m]);
            worst = std::max(worst, std::fabs(got[n * M + m] - ref));
            scale = std::max(scale, std::fabs(ref));
        }
    }
    ggml_free(gctx);
    ggml_backend_buffer_free(buf);
    ggml_free(wctx);
    ggml_backend_free(be);
    return worst / scale;
}

TEST(ParakeetPackedMatmul, MatchesFloat64OnEveryTail) {
    const int widest = parakeet_packed_panel_width();
    if (widest == 0) {
        GTEST_SKIP() << "this CPU has neither AVX-512 nor AVX2 with FMA";
    }
    const bool vnni = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw") && widest == 32;
    const product_case cases[] = {
        {GGML_TYPE_F32, 96, 3, 1, 4, 1e-6},    // one token, more threads than work
        {GGML_TYPE_F32, 600, 2, 29, 3, 1e-6},  // three input passes, the last partial; a tile tail
        {GGML_TYPE_F32, 33, 1, 97, 2, 1e-6},   // one panel shared by token runs
        {GGML_TYPE_F32, 300, 8, 400, 2, 1e-6, PARAKEET_PACKED_NONE, 1.0f, true,
         true},  // blocks of tokens, the last short
        {GGML_TYPE_F16, 520, 2, 45, 3, 1e-6},
        {GGML_TYPE_F16, 16, 4, 14, 1, 1e-6},
        {GGML_TYPE_F16, 520, 8, 250, 3, 1e-6},
        {GGML_TYPE_Q8_0, 64, 2, 13, 3, 1e-5},
        {GGML_TYPE_Q8_0, 1024, 1, 61, 4, 1e-5},
        {GGML_TYPE_Q8_0, 32, 1, 1, 4, 1e-5},     // one block, one token, more threads than work
        {GGML_TYPE_Q8_0, 320, 2, 29, 3, 1e-5},   // one pass over the blocks, shorter than a full one
        {GGML_TYPE_Q8_0, 1056, 2, 29, 3, 1e-5},  // AVX2: two passes over widened weights, the last of one block
        {GGML_TYPE_Q8_0, 1056, 1, 5, 1, 1e-5},   // too few tokens to widen the weights; two passes
        {GGML_TYPE_BF16, 600, 2, 29, 3, 1e-6},
        {GGML_TYPE_BF16, 46, 1, 15, 2, 1e-6},  // rows of activations not whole vectors
        {GGML_TYPE_BF16, 45, 3, 7, 2, 1e-6},   // odd K: widened to f32 only
        {GGML_TYPE_BF16, 72, 1, 60, 2, 1e-6},  // one panel shared by token runs
        // The finishes the encoder asks for.
        {GGML_TYPE_F32, 300, 2, 17, 2, 1e-6, PARAKEET_PACKED_SILU},
        {GGML_TYPE_F16, 64, 1, 9, 2, 1e-6, PARAKEET_PACKED_NONE, 0.5f, false, true},
        {GGML_TYPE_F32, 9, 2, 30, 3, 1e-6, PARAKEET_PACKED_RELU, 1.0f, true},
        {GGML_TYPE_Q8_0, 96, 2, 20, 2, 1e-5, PARAKEET_PACKED_SILU, 0.5f, true, true},
        {GGML_TYPE_BF16, 64, 2, 20, 2, 1e-6, PARAKEET_PACKED_SILU, 0.5f, true, true},
    };
    // The AVX2 kernels run wherever AVX-512's do.
    for (int panel = 16; panel <= widest; panel *= 2) {
        for (const auto & c : cases) {
            if (c.type == GGML_TYPE_Q8_0 && panel == 32 && !vnni) {
                continue;
            }
            if (c.type == GGML_TYPE_BF16 && c.K % 2 != 0 && bf16_pairs(panel)) {
                continue;
            }
            EXPECT_LT(max_rel_error(c, panel), c.tol);
        }
    }
}

// Attention's products: per head, a is a view of (K, H, rows) data, as keys are, or of (rows, H, K)
// data, as values are; rows past M come out as zeros; side by side puts head h at h M_out of a row;
// with a band, token n's outputs N - 1 - n .. N - 2 - n + band, those the relative shift reads.
TEST(ParakeetPackedMatmul, HeadsMatchFloat64) {
    const int widest = parakeet_packed_panel_width();
    if (widest == 0) {
        GTEST_SKIP() << "this CPU has neither AVX-512 nor AVX2 with FMA";
    }
    struct heads_case {
        int64_t K, M, N, H, m_out;
        bool values_layout, side_by_side;
        int64_t band = 0;
    };
    const heads_case cases[] = {
        {32, 37, 29, 3, 40, false, false},  // keys: M not a multiple of the panel, padded rows
        {16, 64, 15, 2, 64, false, false},
        {45, 32, 20, 2, 32, true, true},     // values: heads side by side
        {40, 50, 230, 2, 64, false, false},  // blocks of tokens
        {300, 64, 200, 3, 64, true, true},   // two input passes; a thread's panels across heads
        // Bands: runs of tokens, a thread's runs across heads, the last panel partial.
        {40, 150, 100, 2, 150, false, false, 45},
        {300, 80, 50, 1, 80, false, false, 31},  // M just N - 1 + band; two input passes
        {24, 47, 5, 4, 47, false, false, 43},    // fewer tokens than a run, more threads than heads
    };
    for (int panel = 16; panel <= widest; panel *= 2) {
        for (const auto & c : cases) {
            if (c.side_by_side && c.m_out % panel != 0) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "K " << c.K << " M " << c.M << " N " << c.N << " panel " << panel);
            std::mt19937 rng(3);
            std::normal_distribution<float> nd;
            std::vector<float> src((size_t) (c.K * c.M * c.H)), b((size_t) (c.K * c.N * c.H));
            for (float & v : src) {
                v = nd(rng);
            }
            for (float & v : b) {
                v = nd(rng);
            }
            // a(k, m, h) in the source's layout.
            auto a_at = [&](int64_t k, int64_t m, int64_t h) {
                return c.values_layout ? src[(size_t) ((k * c.H + h) * c.M + m)]
                                       : src[(size_t) ((m * c.H + h) * c.K + k)];
            };

            ggml_backend_t be = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(be, 3);
            ggml_init_params ip = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
            ggml_context * ctx = ggml_init(ip);
            ggml_tensor * st = c.values_layout ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.M, c.H, c.K)
                                               : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.H, c.M);
            ggml_tensor * bt = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.N, c.H);
            ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
            ggml_backend_tensor_set(st, src.data(), 0, src.size() * sizeof(float));
            ggml_backend_tensor_set(bt, b.data(), 0, b.size() * sizeof(float));
            ggml_context * gctx = ggml_init(ip);
            ggml_tensor * a = c.values_layout ? ggml_permute(gctx, st, 1, 2, 0, 3) : ggml_permute(gctx, st, 0, 2, 1, 3);
            ggml_tensor * out = c.band ? parakeet_heads_band_mul_mat(gctx, a, bt, c.band, panel)
                                       : parakeet_heads_mul_mat(gctx, a, bt, c.m_out, c.side_by_side, panel);
            out = ggml_cont(gctx, out);
            std::vector<float> got;
            ASSERT_TRUE(computed(be, gctx, out, got));

            double worst = 0;
            for (int64_t h = 0; h < c.H; ++h) {
                for (int64_t n = 0; n < c.N; ++n) {
                    for (int64_t m = 0; m < c.m_out; ++m) {
                        if (c.band && (m < c.N - 1 - n || m > c.N - 2 - n + c.band)) {
                            continue;
                        }
                        double ref = 0;
                        for (int64_t k = 0; m < c.M && k < c.K; ++k) {
                            ref += (double) a_at(k, m, h) * b[(size_t) ((h * c.N + n) * c.K + k)];
                        }
                        const size_t at = c.side_by_side ? (size_t) (n * c.m_out * c.H + h * c.m_out + m)
                                                         : (size_t) ((h * c.N + n) * c.m_out + m);
                        worst = std::max(worst, std::fabs(got[at] - ref));
                    }
                }
            }
            EXPECT_LT(worst, 1e-4);
            ggml_free(gctx);
            ggml_backend_buffer_free(buf);
            ggml_free(ctx);
            ggml_backend_free(be);
        }
    }
}

TEST(ParakeetPackedMatmul, RefusesWhatItCannotTake) {
    const int panel = parakeet_packed_panel_width();
    if (panel == 0) {
        GTEST_SKIP() << "this CPU has neither AVX-512 nor AVX2 with FMA";
    }
    ggml_backend_t be = ggml_backend_cpu_init();
    ggml_init_params ip = {8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * odd_rows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, panel + 1);
    ggml_tensor * q4 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, panel);
    ggml_tensor * bf16_odd_inputs = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, 63, panel);
    ggml_tensor * three_d = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, panel, 2);
    ggml_tensor * fits = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, panel);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    ggml_context * unallocated = ggml_init(ip);
    ggml_tensor * no_memory = ggml_new_tensor_2d(unallocated, GGML_TYPE_F32, 64, panel);

    parakeet_packed_weight pw;
    for (ggml_tensor * t : {odd_rows, q4, three_d, no_memory, (ggml_tensor *) nullptr}) {
        EXPECT_FALSE(parakeet_pack_weight(t, pw)) << (t ? ggml_get_name(t) : "null");
    }
    // Pairs of bf16 inputs need an even K; widened to f32 any K will do.
    EXPECT_EQ(parakeet_pack_weight(bf16_odd_inputs, pw), !bf16_pairs(panel));
    EXPECT_TRUE(parakeet_pack_weight(fits, pw));
    EXPECT_EQ(pw.n_in, 64);
    EXPECT_EQ(pw.n_out, panel);

    ggml_free(unallocated);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(be);
}

// HOLVARN_CPU=avx2 (ctest's parakeet_packed_avx2_cap) runs the AVX2 kernels for every product, q8_0
// and bf16 included, on any CPU that has them.
TEST(ParakeetPackedMatmul, Avx2CapFromTheEnvironment) {
    const char * cap = std::getenv("HOLVARN_CPU");
    if (!cap || std::strcmp(cap, "avx2") != 0) {
        GTEST_SKIP() << "runs with HOLVARN_CPU=avx2";
    }
    const int panel = parakeet_packed_panel_width();
    if (panel == 0) {
        GTEST_SKIP() << "this CPU has no AVX2 with FMA";
    }
    EXPECT_EQ(panel, 16);
    EXPECT_NE(parakeet_packed_cpu().find("(HOLVARN_CPU=avx2)"), std::string::npos) << parakeet_packed_cpu();

    ggml_backend_t be = ggml_backend_cpu_init();
    ggml_init_params ip = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * q8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 32);
    ggml_tensor * bf16 = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, 64, 32);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    ggml_backend_buffer_clear(buf, 0);
    parakeet_packed_weight pw;
    ASSERT_TRUE(parakeet_pack_weight(q8, pw));
    EXPECT_EQ(pw.panel, 16);
    EXPECT_STREQ(parakeet_packed_kernel(pw), "avx2 q8_0");
    ASSERT_TRUE(parakeet_pack_weight(bf16, pw));
    EXPECT_STREQ(parakeet_packed_kernel(pw), "avx2 bf16 as f32");
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(be);
}

}  // namespace

// The attention's softmax of scale (content + pos) + mask, pos a view with rows of another stride (as
// the relative shift gives it): rows that are not whole vectors, and masked keys, which must come out
// as exactly 0.
TEST(ParakeetPackedMatmul, AttentionSoftmaxMatchesFloat64) {
    if (parakeet_packed_panel_width() == 0) {
        GTEST_SKIP() << "this CPU has neither AVX-512 nor AVX2 with FMA";
    }
    for (const int64_t n : {5, 37, 64, 203}) {
        SCOPED_TRACE(testing::Message() << "keys " << n);
        const int64_t T = 7, H = 3, pos_row = n + 3;
        const float scale = 0.125f;
        std::mt19937 rng(5);
        std::normal_distribution<float> nd;
        std::vector<float> c((size_t) (n * T * H)), p((size_t) (pos_row * T * H)), mask((size_t) (n * T), 0.0f);
        for (float & v : c) {
            v = 20 * nd(rng);
        }
        for (float & v : p) {
            v = 20 * nd(rng);
        }
        for (int64_t q = 0; q < T; ++q) {
            for (int64_t k = n - n / 4; k < n; ++k) {
                mask[(size_t) (q * n + k)] = -1e30f;
            }
        }

        ggml_backend_t be = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(be, 2);
        ggml_init_params ip = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * ct = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n, T, H);
        ggml_tensor * pt = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, pos_row, T, H);
        ggml_tensor * mt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, T);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
        ggml_backend_tensor_set(ct, c.data(), 0, c.size() * sizeof(float));
        ggml_backend_tensor_set(pt, p.data(), 0, p.size() * sizeof(float));
        ggml_backend_tensor_set(mt, mask.data(), 0, mask.size() * sizeof(float));
        ggml_context * gctx = ggml_init(ip);
        ggml_tensor * pv = ggml_view_3d(gctx, pt, n, T, H, pt->nb[1], pt->nb[2], 2 * sizeof(float));
        ggml_tensor * out = parakeet_attention_softmax(gctx, ct, pv, mt, scale);
        std::vector<float> got;
        ASSERT_TRUE(computed(be, gctx, out, got));

        double worst = 0;
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t q = 0; q < T; ++q) {
                std::vector<double> x((size_t) n);
                double mx = -1e300, sum = 0;
                for (int64_t k = 0; k < n; ++k) {
                    x[k] = scale * ((double) c[(size_t) ((h * T + q) * n + k)] +
                                    p[(size_t) ((h * T + q) * pos_row + 2 + k)]) +
                           mask[(size_t) (q * n + k)];
                    mx = std::max(mx, x[k]);
                }
                for (double & v : x) {
                    sum += v = std::exp(v - mx);
                }
                for (int64_t k = 0; k < n; ++k) {
                    const float g = got[(size_t) ((h * T + q) * n + k)];
                    if (mask[(size_t) (q * n + k)] != 0.0f) {
                        EXPECT_EQ(g, 0.0f);
                    }
                    worst = std::max(worst, std::fabs(g - x[k] / sum));
                }
            }
        }
        EXPECT_LT(worst, 1e-6);
        ggml_free(gctx);
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(be);
    }
}

// Row widths through the two-vector, one-vector and scalar steps, rows far from zero (the variance
// taken about the mean, not from the sum of squares), and rows a view apart.
TEST(ParakeetPackedMatmul, LayerNormMatchesFloat64) {
    if (parakeet_packed_panel_width() == 0) {
        GTEST_SKIP() << "this CPU has neither AVX-512 nor AVX2 with FMA";
    }
    for (const int64_t n : {3, 40, 45, 1024}) {
        SCOPED_TRACE(testing::Message() << "width " << n);
        const int64_t rows = 11, row_len = n + 5;
        const float eps = 1e-5f;
        std::mt19937 rng(9);
        std::normal_distribution<float> nd;
        std::vector<float> x((size_t) (row_len * rows)), w((size_t) n), b((size_t) n);
        for (int64_t r = 0; r < rows; ++r) {
            const float offset = r % 2 ? 1000.0f : 0.0f;
            for (int64_t i = 0; i < row_len; ++i) {
                x[(size_t) (r * row_len + i)] = offset + nd(rng);
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            w[i] = nd(rng);
            b[i] = nd(rng);
        }

        ggml_backend_t be = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(be, 3);
        ggml_init_params ip = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, row_len, rows);
        ggml_tensor * wt = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_tensor * bt = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
        ggml_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
        ggml_backend_tensor_set(wt, w.data(), 0, w.size() * sizeof(float));
        ggml_backend_tensor_set(bt, b.data(), 0, b.size() * sizeof(float));
        ggml_context * gctx = ggml_init(ip);
        ggml_tensor * xv = ggml_view_2d(gctx, xt, n, rows, xt->nb[1], 0);
        ggml_tensor * out = parakeet_layer_norm(gctx, xv, wt, bt, eps);
        std::vector<float> got;
        ASSERT_TRUE(computed(be, gctx, out, got));

        double worst = 0;
        for (int64_t r = 0; r < rows; ++r) {
            const float * row = x.data() + r * row_len;
            double mean = 0, var = 0;
            for (int64_t i = 0; i < n; ++i) {
                mean += row[i];
            }
            mean /= n;
            for (int64_t i = 0; i < n; ++i) {
                var += (row[i] - mean) * (row[i] - mean);
            }
            var /= n;
            for (int64_t i = 0; i < n; ++i) {
                const double ref = (row[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
                worst = std::max(worst, std::fabs(got[(size_t) (r * n + i)] - ref));
            }
        }
        EXPECT_LT(worst, 1e-3);
        ggml_free(gctx);
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(be);
    }
}
