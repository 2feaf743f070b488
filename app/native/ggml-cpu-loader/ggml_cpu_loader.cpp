// In the portable build ggml's CPU back end is not linked in: it is one module per instruction set
// (libggml-cpu-haswell.so, ...), and the best one for this CPU is loaded when the program starts.
// The functions of ggml-cpu.h that the engines call are forwarded here to that module, so that
// whisper.cpp and our engine build unchanged against either kind of ggml.
#include "ggml-cpu-loader.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct cpu_module {
    void * handle = nullptr;
    std::string variant;
    std::string error;
};

std::string module_dir() {
    if (const char * env = std::getenv("HOLVARN_GGML_BACKEND_DIR"); env && *env) {
        return env;
    }
    // The modules sit beside ggml's own shared libraries, in the build tree and once installed.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ggml_backend_load), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    }
    return ".";
}

constexpr const char * k_prefix = "libggml-cpu-";
constexpr const char * k_suffix = ".so";

std::vector<std::string> module_variants(const std::string & dir) {
    std::vector<std::string> names;
    DIR * d = opendir(dir.c_str());
    if (!d) {
        return names;
    }
    const size_t np = std::strlen(k_prefix), ns = std::strlen(k_suffix);
    while (dirent * e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > np + ns && name.compare(0, np, k_prefix) == 0 &&
            name.compare(name.size() - ns, ns, k_suffix) == 0) {
            names.push_back(name.substr(np, name.size() - np - ns));
        }
    }
    closedir(d);
    return names;
}

// The module's own score for this CPU: 0 when it cannot run here, higher for more instruction sets.
int module_score(const std::string & path) {
    void * h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        return 0;
    }
    using score_fn = int (*)();
    auto score = reinterpret_cast<score_fn>(dlsym(h, "ggml_backend_score"));
    const int s = score ? score() : 0;
    dlclose(h);
    return s;
}

cpu_module load_module() {
    cpu_module m;
    const std::string dir = module_dir();
    const char * wanted = std::getenv("HOLVARN_GGML_CPU");
    std::string best;
    int best_score = 0;
    for (const std::string & variant : module_variants(dir)) {
        if (wanted && *wanted && variant != wanted) {
            continue;
        }
        const int s = module_score(dir + "/" + k_prefix + variant + k_suffix);
        if (s > best_score) {
            best_score = s;
            best = variant;
        }
    }
    if (best.empty()) {
        m.error = wanted && *wanted ? "no CPU back end '" + std::string(wanted) + "' that runs on this CPU in " + dir
                                    : "no CPU back end that runs on this CPU in " + dir;
        return m;
    }
    const std::string path = dir + "/" + k_prefix + best + k_suffix;
    // ggml tells every load on standard error, before any program could set its own log; programs
    // keep their standard error for their own lines unless HOLVARN_GGML_LOG asks for ggml's.
    const char * verbose = std::getenv("HOLVARN_GGML_LOG");
    if (!verbose || !*verbose) {
        ggml_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    }
    const ggml_backend_reg_t reg = ggml_backend_load(path.c_str());
    ggml_log_set(nullptr, nullptr);
    if (!reg) {
        m.error = "cannot load " + path;
        return m;
    }
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    m.variant = best;
    return m;
}

cpu_module & module() {
    static cpu_module m = [] {
        cpu_module loaded = load_module();
        // Said once, at start: the program's own error (no CPU back end) follows when it computes.
        if (!loaded.handle) {
            std::fprintf(stderr, "ggml: %s\n", loaded.error.c_str());
        }
        return loaded;
    }();
    return m;
}

void * symbol(const char * name) {
    cpu_module & m = module();
    void * p = m.handle ? dlsym(m.handle, name) : nullptr;
    if (!p) {
        if (m.handle) {
            std::fprintf(stderr, "ggml: %s is missing from the CPU back end\n", name);
        }
        // An installation without the modules cannot compute at all: say so and end, without a core.
        std::_Exit(70);
    }
    return p;
}

// whisper.cpp finds the CPU back end through ggml's registry alone, so it has to be there before main.
[[maybe_unused]] const bool loaded_at_start = (module(), true);

}  // namespace

const char * holvarn_ggml_cpu_variant(void) {
    const cpu_module & m = module();
    return m.handle ? m.variant.c_str() : nullptr;
}

const char * holvarn_ggml_cpu_error(void) {
    const cpu_module & m = module();
    return m.handle ? nullptr : m.error.c_str();
}

#define HOLVARN_FORWARD(ret, name, params, args)                                                                       \
    extern "C" ret name params {                                                                                       \
        static const auto fn = reinterpret_cast<ret(*) params>(symbol(#name));                                         \
        return fn args;                                                                                                \
    }

HOLVARN_FORWARD(ggml_backend_t, ggml_backend_cpu_init, (void), ())
HOLVARN_FORWARD(bool, ggml_backend_is_cpu, (ggml_backend_t backend), (backend))
HOLVARN_FORWARD(void, ggml_backend_cpu_set_n_threads, (ggml_backend_t backend, int n_threads), (backend, n_threads))
HOLVARN_FORWARD(void, ggml_backend_cpu_set_threadpool, (ggml_backend_t backend, ggml_threadpool_t pool),
                (backend, pool))
HOLVARN_FORWARD(void, ggml_backend_cpu_set_abort_callback,
                (ggml_backend_t backend, ggml_abort_callback cb, void * data), (backend, cb, data))
HOLVARN_FORWARD(ggml_backend_reg_t, ggml_backend_cpu_reg, (void), ())
HOLVARN_FORWARD(struct ggml_threadpool *, ggml_threadpool_new, (struct ggml_threadpool_params * params), (params))
HOLVARN_FORWARD(void, ggml_threadpool_free, (struct ggml_threadpool * pool), (pool))
HOLVARN_FORWARD(int, ggml_threadpool_get_n_threads, (struct ggml_threadpool * pool), (pool))
HOLVARN_FORWARD(void, ggml_threadpool_pause, (struct ggml_threadpool * pool), (pool))
HOLVARN_FORWARD(void, ggml_threadpool_resume, (struct ggml_threadpool * pool), (pool))
HOLVARN_FORWARD(struct ggml_cplan, ggml_graph_plan,
                (const struct ggml_cgraph * graph, int n_threads, struct ggml_threadpool * pool),
                (graph, n_threads, pool))
HOLVARN_FORWARD(enum ggml_status, ggml_graph_compute, (struct ggml_cgraph * graph, struct ggml_cplan * plan),
                (graph, plan))
HOLVARN_FORWARD(enum ggml_status, ggml_graph_compute_with_ctx,
                (struct ggml_context * ctx, struct ggml_cgraph * graph, int n_threads), (ctx, graph, n_threads))
HOLVARN_FORWARD(const struct ggml_type_traits_cpu *, ggml_get_type_traits_cpu, (enum ggml_type type), (type))
HOLVARN_FORWARD(void, ggml_cpu_init, (void), ())
