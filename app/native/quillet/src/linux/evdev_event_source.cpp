#include "evdev_event_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "poll_run_loop.h"

namespace quillet::evdev {

struct HeldKeys {
    std::mutex lock;
    bool tracking = false;
    uint64_t flags = 0;
};

namespace {

constexpr uint16_t kModifierKeys[] = {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL,
                                      KEY_LEFTALT,   KEY_RIGHTALT,   KEY_LEFTMETA, KEY_RIGHTMETA};

bool isDeviceName(const char * name) {
    return std::strncmp(name, "event", 5) == 0;
}

// One input device, or a FIFO standing for one, opened for reading only.
class Device {
public:
    static std::unique_ptr<Device> open(const std::string & path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        std::unique_ptr<Device> d(new Device(fd));
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            return nullptr;
        }
        if (S_ISCHR(st.st_mode)) {
            // Only devices with keys or buttons say anything the monitor wants.
            if (libevdev_new_from_fd(fd, &d->dev_) != 0 || !libevdev_has_event_type(d->dev_, EV_KEY)) {
                return nullptr;
            }
            for (uint16_t code : kModifierKeys) {
                if (libevdev_get_event_value(d->dev_, EV_KEY, code) > 0) {
                    d->held_.insert(code);
                }
            }
        } else if (!S_ISFIFO(st.st_mode)) {
            return nullptr;
        }
        return d;
    }

    ~Device() {
        if (dev_) {
            libevdev_free(dev_);
        }
        close(fd_);
    }

    int fd() const { return fd_; }

    // The modifiers this device's keys hold.
    uint64_t flags() const {
        uint64_t f = 0;
        for (uint16_t code : held_) {
            f |= flagOfKey(code);
        }
        return f;
    }

    // Reads what the device has given; onPress(code) for each key or button pressed. False once
    // the device is gone.
    bool read(const std::function<void(uint16_t)> & onPress) {
        if (!dev_) {
            return readRecords(onPress);
        }
        for (;;) {
            input_event ev{};
            int rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &ev);
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // The kernel dropped events: the keys' state catches up, and no press is made up.
                while (rc == LIBEVDEV_READ_STATUS_SYNC) {
                    track(ev, nullptr);
                    rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_SYNC, &ev);
                }
                if (rc == -EAGAIN) {
                    continue;
                }
            }
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
                track(ev, &onPress);
            } else {
                return rc == -EAGAIN;
            }
        }
    }

private:
    explicit Device(int fd) : fd_(fd) {}

    bool readRecords(const std::function<void(uint16_t)> & onPress) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, size_t(n));
                size_t at = 0;
                for (; at + sizeof(input_event) <= pending_.size(); at += sizeof(input_event)) {
                    input_event ev;
                    std::memcpy(&ev, pending_.data() + at, sizeof ev);
                    track(ev, &onPress);
                }
                // A record split across two reads waits for its rest.
                pending_.erase(0, at);
                continue;
            }
            // Every writer has gone.
            if (n == 0) {
                return false;
            }
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN;
        }
    }

    void track(const input_event & ev, const std::function<void(uint16_t)> * onPress) {
        if (ev.type != EV_KEY) {
            return;
        }
        if (flagOfKey(ev.code)) {
            if (ev.value) {
                held_.insert(ev.code);
            } else {
                held_.erase(ev.code);
            }
        } else if (ev.value == 1 && onPress) {
            (*onPress)(ev.code);
        }
    }

    int fd_;
    libevdev * dev_ = nullptr;
    std::string pending_;
    std::set<uint16_t> held_;
};

class EvdevTap : public EventTap, public PollWaiter {
public:
    EvdevTap(PollRunLoop & loop, TapHandler handler, std::shared_ptr<HeldKeys> held)
            : loop_(loop), handler_(std::move(handler)), held_(std::move(held)), dir_(inputDirectory()) {
        // Watched before the first look, so that no device arriving in between is missed.
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && inotify_add_watch(watch_, dir_.c_str(),
                                             IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
            close(watch_);
            watch_ = -1;
        }
        if (DIR * d = opendir(dir_.c_str())) {
            while (dirent * e = readdir(d)) {
                if (isDeviceName(e->d_name)) {
                    add(e->d_name);
                }
            }
            closedir(d);
        }
        {
            std::lock_guard<std::mutex> hold(held_->lock);
            held_->tracking = true;
        }
        publish();
        loop_.waiter = this;
    }

    ~EvdevTap() override {
        loop_.waiter = nullptr;
        if (watch_ >= 0) {
            close(watch_);
        }
        std::lock_guard<std::mutex> hold(held_->lock);
        held_->tracking = false;
        held_->flags = 0;
    }

    void setEnabled(bool enabled) override { enabled_ = enabled; }

    // names_ says whose each descriptor is.
    void fill(std::vector<pollfd> & fds) override {
        names_.clear();
        if (watch_ >= 0) {
            fds.push_back({watch_, POLLIN, 0});
            names_.emplace_back();
        }
        for (const auto & [name, device] : devices_) {
            fds.push_back({device->fd(), POLLIN, 0});
            names_.push_back(name);
        }
    }

    void dispatch(const std::vector<pollfd> & fds, size_t first) override {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (!fds[first + i].revents) {
                continue;
            }
            if (names_[i].empty()) {
                readWatch();
                continue;
            }
            auto at = devices_.find(names_[i]);
            if (at == devices_.end()) {
                continue;
            }
            const bool alive =
                !(fds[first + i].revents & POLLNVAL) && at->second->read([this](uint16_t code) { pressed(code); });
            if (!alive) {
                devices_.erase(at);
            }
        }
        publish();
    }

private:
    void add(const std::string & name) {
        if (devices_.count(name)) {
            return;
        }
        // A device the user may not read (yet: its permissions may follow its creation) is left out.
        if (std::unique_ptr<Device> device = Device::open(dir_ + "/" + name)) {
            devices_[name] = std::move(device);
        }
    }

    void readWatch() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(watch_, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && errno == EAGAIN) {
                    return;
                }
                close(watch_);
                watch_ = -1;
                return;
            }
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto * e = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (!e->len || !isDeviceName(e->name)) {
                    continue;
                }
                if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    devices_.erase(e->name);
                } else {
                    add(e->name);
                }
            }
        }
    }

    uint64_t combined() const {
        uint64_t flags = 0;
        for (const auto & entry : devices_) {
            flags |= entry.second->flags();
        }
        return flags;
    }

    void pressed(uint16_t code) {
        const int64_t button = buttonNumberOfCode(code);
        if (button < 0 || !enabled_) {
            return;
        }
        handler_(InputEvent{kEventTypeOtherMouseDown, button, combined()});
    }

    void publish() {
        const uint64_t flags = combined();
        std::lock_guard<std::mutex> hold(held_->lock);
        held_->flags = flags;
    }

    PollRunLoop & loop_;
    TapHandler handler_;
    std::shared_ptr<HeldKeys> held_;
    std::string dir_;
    int watch_ = -1;
    bool enabled_ = false;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::vector<std::string> names_;
};

}  // namespace

std::string inputDirectory() {
    const char * dir = std::getenv("QUILLET_INPUT_DIR");
    return dir && *dir ? std::string(dir) : std::string("/dev/input");
}

int64_t buttonNumberOfCode(uint16_t code) {
    if (code == BTN_MIDDLE) {
        return 2;
    }
    // The X server numbers BTN_SIDE and the buttons after it from 8 on.
    if (code >= BTN_SIDE && code < BTN_JOYSTICK) {
        return 3 + int64_t(code - BTN_SIDE);
    }
    return -1;
}

uint64_t flagOfKey(uint16_t code) {
    switch (code) {
        case KEY_LEFTSHIFT:
        case KEY_RIGHTSHIFT: return kEventFlagShift;
        case KEY_LEFTCTRL:
        case KEY_RIGHTCTRL: return kEventFlagControl;
        case KEY_LEFTALT:
        case KEY_RIGHTALT: return kEventFlagAlternate;
        case KEY_LEFTMETA:
        case KEY_RIGHTMETA: return kEventFlagCommand;
        default: return 0;
    }
}

EvdevEventSource::EvdevEventSource() : held_(std::make_shared<HeldKeys>()) {}
EvdevEventSource::~EvdevEventSource() = default;

std::unique_ptr<RunLoop> EvdevEventSource::createRunLoop() {
    return PollRunLoop::make();
}

std::unique_ptr<EventTap> EvdevEventSource::createTap(RunLoop & loop, TapHandler handler) {
    return std::make_unique<EvdevTap>(static_cast<PollRunLoop &>(loop), std::move(handler), held_);
}

uint64_t EvdevEventSource::flagsState() {
    {
        std::lock_guard<std::mutex> hold(held_->lock);
        if (held_->tracking) {
            return held_->flags;
        }
    }
    uint64_t flags = 0;
    const std::string dir = inputDirectory();
    if (DIR * d = opendir(dir.c_str())) {
        while (dirent * e = readdir(d)) {
            if (!isDeviceName(e->d_name)) {
                continue;
            }
            if (std::unique_ptr<Device> device = Device::open(dir + "/" + e->d_name)) {
                flags |= device->flags();
            }
        }
        closedir(d);
    }
    return flags;
}

}  // namespace quillet::evdev
