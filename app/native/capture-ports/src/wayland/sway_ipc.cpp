#include "sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace holvarn::wayland {
namespace {

constexpr char kMagic[] = "i3-ipc";
constexpr uint32_t kGetTree = 4;
// A tree of thousands of windows stays far below this; anything longer is not sway.
constexpr uint32_t kMaxReply = 64u << 20;
constexpr int kTimeoutMs = 2000;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd & operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, int(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool sendAll(int fd, const char * data, size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool readAll(int fd, char * data, size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return false;
        }
        ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

double number(const nlohmann::json & object, const char * key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text(const nlohmann::json & node, const char * key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const nlohmann::json & node, const char * key) {
    auto it = node.find(key);
    return it != node.end() && it->is_boolean() && it->get<bool>();
}

Rect rectOf(const nlohmann::json & node, const char * key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) {
        return {};
    }
    return Rect{number(*it, "x"), number(*it, "y"), number(*it, "width"), number(*it, "height")};
}

// Views are the nodes with a client behind them (a pid); the rest are outputs, workspaces and
// split containers. Floating nodes come after the tiled ones of the same parent: they are drawn above.
void collect(const nlohmann::json & node, std::vector<SwayView> & out, int depth) {
    if (!node.is_object() || depth > 256) {
        return;
    }
    auto pid = node.find("pid");
    auto id = node.find("id");
    if (pid != node.end() && pid->is_number_integer() && id != node.end() && id->is_number_unsigned()) {
        SwayView v;
        v.id = uint32_t(id->get<uint64_t>());
        v.pid = int(pid->get<int64_t>());
        v.appId = text(node, "app_id");
        v.title = text(node, "name");
        Rect outer = rectOf(node, "rect"), inner = rectOf(node, "window_rect");
        v.content = Rect{outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
        v.visible = flag(node, "visible");
        v.focused = flag(node, "focused");
        out.push_back(std::move(v));
    }
    for (const char * key : {"nodes", "floating_nodes"}) {
        auto it = node.find(key);
        if (it == node.end() || !it->is_array()) {
            continue;
        }
        for (const auto & child : *it) {
            collect(child, out, depth + 1);
        }
    }
}

}  // namespace

std::optional<std::vector<SwayView>> parseSwayTree(const std::string & json) {
    auto tree = nlohmann::json::parse(json, nullptr, false);
    if (tree.is_discarded() || !tree.is_object() || text(tree, "type") != "root") {
        return std::nullopt;
    }
    std::vector<SwayView> views;
    collect(tree, views, 0);
    return views;
}

std::optional<std::vector<SwayView>> swayViews(std::string & error) {
    const char * path = std::getenv("SWAYSOCK");
    if (!path || !*path) {
        error = "SWAYSOCK is not set";
        return std::nullopt;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        error = "SWAYSOCK is too long";
        return std::nullopt;
    }
    std::strcpy(addr.sun_path, path);
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        error = std::string("Cannot connect to sway at ") + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    char header[14];
    std::memcpy(header, kMagic, 6);
    uint32_t length = 0, type = kGetTree;
    std::memcpy(header + 6, &length, 4);
    std::memcpy(header + 10, &type, 4);
    char reply[14];
    if (!sendAll(fd.get(), header, sizeof header, deadline) || !readAll(fd.get(), reply, sizeof reply, deadline) ||
        std::memcmp(reply, kMagic, 6) != 0) {
        error = "Sway did not answer get_tree";
        return std::nullopt;
    }
    std::memcpy(&length, reply + 6, 4);
    std::memcpy(&type, reply + 10, 4);
    if (type != kGetTree || length > kMaxReply) {
        error = "Sway answered get_tree with something else";
        return std::nullopt;
    }
    std::string body(length, '\0');
    if (!readAll(fd.get(), body.data(), body.size(), deadline)) {
        error = "Sway's get_tree reply was cut short";
        return std::nullopt;
    }
    auto views = parseSwayTree(body);
    if (!views) {
        error = "Sway's get_tree reply is not a tree";
    }
    return views;
}

std::vector<long> pairViews(const std::vector<std::unique_ptr<Toplevel>> & toplevels,
                            const std::vector<SwayView> & views) {
    std::vector<long> byAge(views.size());
    for (size_t i = 0; i < views.size(); ++i) {
        byAge[i] = long(i);
    }
    std::stable_sort(byAge.begin(), byAge.end(), [&](long a, long b) { return views[a].id < views[b].id; });
    std::vector<bool> taken(views.size(), false);
    std::vector<long> paired(toplevels.size(), -1);
    for (size_t t = 0; t < toplevels.size(); ++t) {
        if (toplevels[t]->closed) {
            continue;
        }
        for (size_t i = 0; i < byAge.size(); ++i) {
            const SwayView & v = views[byAge[i]];
            if (taken[i] || v.appId != toplevels[t]->appId || v.title != toplevels[t]->title) {
                continue;
            }
            taken[i] = true;
            paired[t] = byAge[i];
            break;
        }
    }
    return paired;
}

}  // namespace holvarn::wayland
