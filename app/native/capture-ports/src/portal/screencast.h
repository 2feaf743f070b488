#pragma once

// xdg-desktop-portal's ScreenCast on the session bus: a session, the user's (or a restore token's)
// choice of sources, and the PipeWire connection that carries them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "portal_bus.h"

namespace holvarn::portal {

// Source types of the interface's AvailableSourceTypes bit mask.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kSourceWindow = 2;

struct CastStream {
    uint32_t nodeId = 0;
    uint32_t sourceType = 0;    // kSourceMonitor, kSourceWindow, or 0 when the portal does not say
    std::optional<int> x, y;    // "position", where the portal gives one
    int width = 0, height = 0;  // "size"; 0 when the portal does not say
};

// The restore token is kept as portal_bus.h keeps tokens, named "portal-restore-token".

class Session {
public:
    ~Session();

    // Why there is no ScreenCast portal to talk to, or empty when it answers.
    static std::string unavailable();

    // Runs the handshake up to the started streams. `mayAsk`: whether the portal may show its
    // dialog; without it a session needs the stored restore token and is given up when the portal
    // asks the user anyway. On `refused` (the user or the portal said no) and `failed`, `error`
    // says why and no session is returned.
    static std::shared_ptr<Session> start(bool mayAsk, StartOutcome & outcome, std::string & error);

    const std::vector<CastStream> & streams() const { return streams_; }

    // A new file descriptor of the PipeWire remote with the session's streams, or -1 with `error`.
    int openPipeWireRemote(std::string & error);

private:
    Session() = default;

    std::mutex mutex_;
    DBusConnection * bus_ = nullptr;
    std::string handle_;
    std::vector<CastStream> streams_;
};

}  // namespace holvarn::portal
