#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvarn::x11 {

struct Atoms {
    Atom netClientListStacking;
    Atom netSupportingWmCheck;
    Atom netWmName;
    Atom netWmState;
    Atom netWmStateHidden;
    Atom netWmPid;
    Atom gtkApplicationId;
    Atom utf8String;
};

// One connection to the X server, used by one thread at a time.
struct Connection {
    ::Display * dpy = nullptr;
    int screen = 0;
    ::Window root = 0;
    int rootWidth = 0;
    int rootHeight = 0;
    Atoms atoms{};
    // Set when the connection broke; every later call on dpy returns at once.
    std::atomic<bool> lost{false};

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection & operator=(const Connection &) = delete;
    ~Connection();
};

// Opens the display named by DISPLAY. Returns null and a description when it cannot be opened.
std::unique_ptr<Connection> openConnection(std::string & error);

// Collects the X errors raised on this thread while it lives, instead of Xlib's default handler
// (which ends the process). Traps nest; the innermost one collects.
class ErrorTrap {
public:
    explicit ErrorTrap(Connection & c);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap &) = delete;
    ErrorTrap & operator=(const ErrorTrap &) = delete;

    // Waits until the server has handled every request sent so far; true when one of them failed
    // or the connection is lost.
    bool failed();
    // The first error's code (Success when none).
    int errorCode() const { return code_; }
    std::string description() const;

    void record(const XErrorEvent & e);

private:
    void sync();

    Connection & c_;
    ErrorTrap * outer_;
    int code_ = Success;
    int request_ = 0;
    std::string text_;
};

struct PropertyData {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::vector<unsigned char> bytes;  // format 32 items are unpacked to uint32 here
    std::vector<uint32_t> items32() const;
};

// Reads a whole property; absent when the window has no such property or does not exist.
std::optional<PropertyData> getProperty(Connection & c, ::Window w, Atom property);

}  // namespace holvarn::x11
