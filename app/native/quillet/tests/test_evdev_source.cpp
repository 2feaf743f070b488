// The input monitor on the kernel's input devices, as a Wayland session gets it: FIFOs standing for
// devices in a folder named by QUILLET_INPUT_DIR, fed the struct input_event records a device
// gives, and, where /dev/uinput may be written, a uinput device of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "evdev_event_source.h"
#include "fakes.h"
#include "input_monitor.h"

namespace quillet {
namespace {

using evdev::EvdevEventSource;
using fake::CallbackMaker;

struct Key {
    uint16_t code;
    int32_t value;
};

bool waitFor(const std::function<bool()> & done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The bytes a device gives for keys, each followed by its report.
std::string recordsOf(const std::vector<Key> & keys) {
    std::string bytes;
    auto add = [&bytes](uint16_t type, uint16_t code, int32_t value) {
        input_event ev{};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        bytes.append(reinterpret_cast<const char *>(&ev), sizeof ev);
    };
    for (const Key & k : keys) {
        add(EV_KEY, k.code, k.value);
        add(EV_SYN, SYN_REPORT, 0);
    }
    return bytes;
}

// A FIFO standing for an input device.
class FifoDevice {
public:
    FifoDevice(const std::string & dir, const std::string & name) : path_(dir + "/" + name) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
    }
    ~FifoDevice() {
        disconnect();
        unlink(path_.c_str());
    }
    // Returns once the tap has the device open (a FIFO's writer can open only then).
    bool connect() {
        return waitFor([this] {
            fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd_ >= 0;
        });
    }
    // Sends the bytes in pieces of at most `piece` bytes, as reads may find them.
    void send(const std::string & bytes, size_t piece = SIZE_MAX) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(write(fd_, bytes.data() + at, n), ssize_t(n));
            if (piece != SIZE_MAX) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    void press(const std::vector<Key> & keys) { send(recordsOf(keys)); }
    void disconnect() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }
    void remove() { unlink(path_.c_str()); }

private:
    std::string path_;
    int fd_ = -1;
};

class EvdevMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillet-evdev.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        setenv("QUILLET_INPUT_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        MonitorStop(client);
        unsetenv("QUILLET_INPUT_DIR");
        std::filesystem::remove_all(dir);
    }
    int calls() const { return callbacks.made.empty() ? 0 : callbacks.made.back()->calls.load(); }
    // Waits for the gesture count to reach n: every record sent before the last gesture has then
    // been read.
    bool callsReach(int n) {
        return waitFor([&] { return calls() >= n; }) && calls() == n;
    }
    bool held() { return MonitorHeldModifiers(source); }

    std::string dir;
    EvdevEventSource source;
    CallbackMaker callbacks;
    MonitorClient client;
};

TEST(EvdevCodes, ButtonsAsTheXServerNumbersThemAndModifierKeys) {
    const std::pair<uint16_t, int64_t> buttons[] = {
        {BTN_LEFT, -1}, {BTN_RIGHT, -1}, {BTN_MIDDLE, 2},    {BTN_SIDE, 3}, {BTN_EXTRA, 4},  {BTN_FORWARD, 5},
        {BTN_BACK, 6},  {BTN_TASK, 7},   {BTN_JOYSTICK, -1}, {BTN_0, -1},   {BTN_TOUCH, -1}, {KEY_A, -1},
    };
    for (const auto & [code, number] : buttons) {
        EXPECT_EQ(evdev::buttonNumberOfCode(code), number) << code;
    }
    const std::pair<uint16_t, uint64_t> keys[] = {
        {KEY_LEFTSHIFT, kEventFlagShift},
        {KEY_RIGHTSHIFT, kEventFlagShift},
        {KEY_LEFTCTRL, kEventFlagControl},
        {KEY_RIGHTCTRL, kEventFlagControl},
        {KEY_LEFTALT, kEventFlagAlternate},
        {KEY_RIGHTALT, kEventFlagAlternate},
        {KEY_LEFTMETA, kEventFlagCommand},
        {KEY_RIGHTMETA, kEventFlagCommand},
        {KEY_CAPSLOCK, 0},
        {KEY_NUMLOCK, 0},
        {KEY_A, 0},
    };
    for (const auto & [code, flag] : keys) {
        EXPECT_EQ(evdev::flagOfKey(code), flag) << code;
    }
}

TEST_F(EvdevMonitorTest, GesturesFromADeviceWithExactModifiers) {
    // Neither a regular file nor a FIFO not named as a device is read.
    { std::ofstream(dir + "/event7") << recordsOf({{BTN_SIDE, 1}}); }
    FifoDevice other(dir, "mouse0");
    FifoDevice mouse(dir, "event0");
    ASSERT_TRUE(MonitorStart(client, source, callbacks.maker()));
    ASSERT_TRUE(mouse.connect());
    MonitorConfigure(client, GestureOptions{3, false, false, true});
    mouse.press({
        {BTN_LEFT, 1},
        {BTN_LEFT, 0},
        {BTN_RIGHT, 1},
        {BTN_MIDDLE, 1},
        // Without Shift, and with Shift and Control, the gesture is not made.
        {BTN_SIDE, 1},
        {BTN_SIDE, 0},
        {KEY_LEFTSHIFT, 1},
        {KEY_RIGHTCTRL, 1},
        {BTN_SIDE, 1},
        {BTN_SIDE, 0},
        {KEY_RIGHTCTRL, 0},
        // A release and a key repeat are no presses.
        {BTN_SIDE, 0},
        {BTN_SIDE, 2},
        {BTN_SIDE, 1},
    });
    ASSERT_TRUE(callsReach(1));
    EXPECT_TRUE(held());
    // Records split across reads; Caps Lock is not counted.
    MonitorConfigure(client, GestureOptions{4, false, false, false});
    mouse.send(recordsOf({{KEY_LEFTSHIFT, 0}, {KEY_CAPSLOCK, 1}, {BTN_SIDE, 1}, {BTN_EXTRA, 1}}), 7);
    ASSERT_TRUE(callsReach(2));
    EXPECT_FALSE(held());
}

TEST_F(EvdevMonitorTest, ModifiersAcrossDevicesThatComeAndGo) {
    FifoDevice keyboard(dir, "event0");
    ASSERT_TRUE(MonitorStart(client, source, callbacks.maker()));
    ASSERT_TRUE(keyboard.connect());
    keyboard.press({{KEY_LEFTCTRL, 1}});
    ASSERT_TRUE(waitFor([&] { return held(); }));

    // A device that arrives while the monitor runs, its button with the other device's Control.
    auto mouse = std::make_unique<FifoDevice>(dir, "event1");
    ASSERT_TRUE(mouse->connect());
    MonitorConfigure(client, GestureOptions{3, true, false, false});
    mouse->press({{BTN_SIDE, 1}});
    ASSERT_TRUE(callsReach(1));

    // The keyboard goes: its Control is no longer held.
    keyboard.disconnect();
    ASSERT_TRUE(waitFor([&] { return !held(); }));
    MonitorConfigure(client, GestureOptions{3, false, false, false});
    mouse->press({{KEY_LEFTALT, 1}, {BTN_SIDE, 1}, {KEY_LEFTALT, 0}, {BTN_SIDE, 1}});
    ASSERT_TRUE(callsReach(2));

    // A device whose node is removed goes with it, and what it held.
    mouse->press({{KEY_RIGHTMETA, 1}});
    ASSERT_TRUE(waitFor([&] { return held(); }));
    mouse->remove();
    EXPECT_TRUE(waitFor([&] { return !held(); }));
}

TEST_F(EvdevMonitorTest, NoDevicesToReadMeansSilence) {
    for (const std::string & where : {dir + "/none", dir}) {
        SCOPED_TRACE(where);
        setenv("QUILLET_INPUT_DIR", where.c_str(), 1);
        ASSERT_TRUE(MonitorStart(client, source, callbacks.maker()));
        MonitorConfigure(client, GestureOptions{3, false, false, false});
        EXPECT_FALSE(held());
        MonitorStop(client);
        EXPECT_FALSE(held());
        EXPECT_EQ(calls(), 0);
    }
}

// The kernel's own path, where this machine lets the test make a device.
TEST(EvdevUinput, ButtonsAndHeldModifiersOfARealDevice) {
    if (access("/dev/uinput", W_OK) != 0) {
        GTEST_SKIP() << "/dev/uinput cannot be written here";
    }
    unsetenv("QUILLET_INPUT_DIR");
    libevdev * dev = libevdev_new();
    libevdev_set_name(dev, "quillet test device");
    for (uint16_t code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, KEY_LEFTSHIFT, KEY_A}) {
        libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
    }
    libevdev_enable_event_code(dev, EV_REL, REL_X, nullptr);
    libevdev_enable_event_code(dev, EV_REL, REL_Y, nullptr);
    libevdev_uinput * ui = nullptr;
    ASSERT_EQ(libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui), 0);
    const char * node = libevdev_uinput_get_devnode(ui);
    ASSERT_TRUE(node);
    ASSERT_TRUE(waitFor([&] {
        const int fd = open(node, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    })) << node;
    auto send = [ui](const std::vector<Key> & keys) {
        for (const Key & k : keys) {
            libevdev_uinput_write_event(ui, EV_KEY, k.code, k.value);
            libevdev_uinput_write_event(ui, EV_SYN, SYN_REPORT, 0);
        }
    };

    EvdevEventSource source;
    CallbackMaker callbacks;
    MonitorClient client;
    ASSERT_TRUE(MonitorStart(client, source, callbacks.maker()));
    MonitorConfigure(client, GestureOptions{3, false, false, true});
    send({{BTN_SIDE, 1},
          {BTN_SIDE, 0},
          {KEY_LEFTSHIFT, 1},
          {BTN_EXTRA, 1},
          {BTN_EXTRA, 0},
          {BTN_SIDE, 1},
          {BTN_SIDE, 0}});
    EXPECT_TRUE(waitFor([&] { return callbacks.made.back()->calls == 1; }));
    EXPECT_TRUE(MonitorHeldModifiers(source));
    MonitorStop(client);
    // Without the monitor, the device's key state says the same.
    EXPECT_TRUE(MonitorHeldModifiers(source));
    send({{KEY_LEFTSHIFT, 0}});
    EXPECT_TRUE(waitFor([&] { return !MonitorHeldModifiers(source); }));
    EXPECT_EQ(callbacks.made.back()->calls, 1);
    libevdev_uinput_destroy(ui);
    libevdev_free(dev);
}

}  // namespace
}  // namespace quillet
