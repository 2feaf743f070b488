#pragma once

// One connection to the compositor named by WAYLAND_DISPLAY with the globals the capture needs: the
// outputs (with their place in the layout, from xdg-output), wl_shm, the screencopy manager and the
// foreign-toplevel list, and the seat (the one a foreign-toplevel window is activated on).

#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_port.h"

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_screencopy_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace holvarn::wayland {

struct Output {
    uint32_t globalName = 0;
    wl_output * proxy = nullptr;
    zxdg_output_v1 * xdgOutput = nullptr;
    std::string name;
    Rect logical;       // in the compositor's layout, points
    int modeWidth = 0;  // pixels
    int modeHeight = 0;
    int32_t scale = 1;
};

struct Toplevel {
    zwlr_foreign_toplevel_handle_v1 * handle = nullptr;
    uint64_t order = 0;  // announcement order: older windows first
    std::string appId;
    std::string title;
    bool activated = false, minimized = false, maximized = false, fullscreen = false;
    bool closed = false;
    std::vector<wl_output *> outputs;
};

class Connection {
public:
    // Null with `error` set when there is no compositor to talk to.
    static std::unique_ptr<Connection> open(std::string & error);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection & operator=(const Connection &) = delete;

    // Waits until the compositor has handled everything sent so far and its answers are in; false
    // with `error` set when the connection failed.
    bool roundtrip(std::string & error);
    // Handles what has arrived, waiting at most timeoutMs for something; false when the connection failed.
    bool dispatchFor(int timeoutMs, std::string & error);

    wl_display * display() const { return display_; }
    wl_shm * shm() const { return shm_; }
    zwlr_screencopy_manager_v1 * screencopy() const { return screencopy_; }
    uint32_t screencopyVersion() const { return screencopyVersion_; }
    bool hasToplevels() const { return toplevelManager_ != nullptr; }
    // The first seat the compositor announced; null when there is none.
    wl_seat * seat() const { return seat_; }
    const std::vector<std::unique_ptr<Output>> & outputs() const { return outputs_; }
    // Windows, oldest first; a closed one stays with `closed` set so that pointers to it stay good.
    const std::vector<std::unique_ptr<Toplevel>> & toplevels() const { return toplevels_; }

    // Listener entry points.
    void onGlobal(uint32_t name, const char * interface, uint32_t version);
    void onGlobalRemove(uint32_t name);
    void onToplevel(zwlr_foreign_toplevel_handle_v1 * handle);
    void onManagerFinished();

private:
    Connection() = default;
    void addXdgOutput(Output & output);

    wl_display * display_ = nullptr;
    wl_registry * registry_ = nullptr;
    wl_shm * shm_ = nullptr;
    wl_seat * seat_ = nullptr;
    zwlr_screencopy_manager_v1 * screencopy_ = nullptr;
    uint32_t screencopyVersion_ = 0;
    zwlr_foreign_toplevel_manager_v1 * toplevelManager_ = nullptr;
    zxdg_output_manager_v1 * xdgOutputManager_ = nullptr;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<std::unique_ptr<Toplevel>> toplevels_;
    uint64_t nextOrder_ = 0;
};

}  // namespace holvarn::wayland
