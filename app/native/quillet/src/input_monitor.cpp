#include "input_monitor.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillet {

namespace {

constexpr uint64_t kMetaMask = kEventFlagCommand | kEventFlagControl;
constexpr uint64_t kHeldMask = kEventFlagShift | kEventFlagControl | kEventFlagAlternate | kEventFlagCommand;

// Written on the JavaScript thread and read by the tap thread at its next event: atomics with
// relaxed order, since no other data hangs on them.
std::atomic<int32_t> gWantedCgButton{-1};
std::atomic<bool> gWantMeta{false};
std::atomic<bool> gWantAlt{false};
std::atomic<bool> gWantShift{false};
std::atomic<bool> gPaused{false};

std::atomic<bool> gTsfnActive{false};
std::atomic<bool> gTapReady{false};
std::thread gTapThread;
// The tap thread's test of gTsfnActive and its call on gTsfn, and the release or replacement of
// gTsfn on the JavaScript thread, hold this lock, so no call reaches a released function.
std::mutex gTsfnLock;
std::unique_ptr<GestureCallback> gTsfn;
// Several environments (worker threads) may call in at once: the owner, the tap thread, its loop
// and the callback change only under this lock.
std::mutex gOwnerLock;
MonitorClient * gOwner = nullptr;
// Owned by the tap thread; set while its tap exists.
std::atomic<EventTap *> gTap{nullptr};
// Made by start before the thread, so that stop can always reach the loop, even before the thread
// has got to it.
std::unique_ptr<RunLoop> gRunLoop;

// What the tap thread tests: the owner's wishes.
void Publish(const MonitorClient & client) {
    gWantedCgButton.store(client.options.cgButton, std::memory_order_relaxed);
    gWantMeta.store(client.options.wantMeta, std::memory_order_relaxed);
    gWantAlt.store(client.options.wantAlt, std::memory_order_relaxed);
    gWantShift.store(client.options.wantShift, std::memory_order_relaxed);
    gPaused.store(client.paused, std::memory_order_relaxed);
}

void ReleaseCallback() {
    std::lock_guard<std::mutex> hold(gTsfnLock);
    if (gTsfnActive.load(std::memory_order_acquire)) {
        gTsfn->release();
        gTsfnActive.store(false, std::memory_order_release);
    }
    gTsfn.reset();
}

void InstallCallback(std::unique_ptr<GestureCallback> callback) {
    std::lock_guard<std::mutex> hold(gTsfnLock);
    gTsfn = std::move(callback);
    gTsfnActive.store(gTsfn != nullptr, std::memory_order_release);
}

void TapCallback(const InputEvent & event) {
    if (event.type == kEventTypeTapDisabledByTimeout || event.type == kEventTypeTapDisabledByUserInput) {
        if (EventTap * tap = gTap.load(std::memory_order_acquire)) {
            tap->setEnabled(true);
        }
        return;
    }
    const uint64_t flags = event.flags;
    const int32_t button = gWantedCgButton.load(std::memory_order_relaxed);
    if (gPaused.load(std::memory_order_relaxed)) {
        return;
    }
    if (button < 0 || button != event.buttonNumber) {
        return;
    }
    if (((flags & kMetaMask) != 0) != gWantMeta.load(std::memory_order_relaxed)) {
        return;
    }
    if (((flags & kEventFlagAlternate) != 0) != gWantAlt.load(std::memory_order_relaxed)) {
        return;
    }
    if (event.type != kEventTypeOtherMouseDown) {
        return;
    }
    if (((flags & kEventFlagShift) != 0) != gWantShift.load(std::memory_order_relaxed)) {
        return;
    }
    if (!gTsfnActive.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> hold(gTsfnLock);
    if (gTsfnActive.load(std::memory_order_acquire) && gTsfn) {
        gTsfn->callNonBlocking();
    }
}

void RunLoopThread(EventSource * source, RunLoop * loop) {
    pthread_setname_np(pthread_self(), "quillet-tap");
    std::unique_ptr<EventTap> tap = loop ? source->createTap(*loop, TapCallback) : nullptr;
    if (!tap) {
        gTapReady.store(true, std::memory_order_release);
        return;
    }
    gTap.store(tap.get(), std::memory_order_release);
    tap->setEnabled(true);
    gTapReady.store(true, std::memory_order_release);
    loop->run();
    tap->setEnabled(false);
    gTap.store(nullptr, std::memory_order_release);
    tap.reset();
}

void EndTapThread() {
    if (gRunLoop) {
        gRunLoop->stop();
    }
    if (gTapThread.joinable()) {
        gTapThread.join();
    }
    gRunLoop.reset();
}

// process.exit() ends the process through exit() without the environment's cleanup: the tap
// thread must end before the state above is destroyed (and a joinable std::thread would abort).
struct TapThreadAtExit {
    ~TapThreadAtExit() {
        std::lock_guard<std::mutex> owning(gOwnerLock);
        EndTapThread();
    }
} gTapThreadAtExit;

}  // namespace

bool MonitorStart(MonitorClient & client, EventSource & source, const GestureCallbackMaker & make) {
    std::lock_guard<std::mutex> owning(gOwnerLock);
    if (gOwner && gOwner != &client) {
        return false;
    }
    if (gTapThread.joinable()) {
        ReleaseCallback();
        InstallCallback(make());
        return true;
    }
    gOwner = &client;
    Publish(client);
    InstallCallback(make());
    gTapReady.store(false, std::memory_order_release);
    gRunLoop = source.createRunLoop();
    try {
        gTapThread = std::thread(RunLoopThread, &source, gRunLoop.get());
    } catch (const std::system_error &) {
        gRunLoop.reset();
        return false;
    }
    // 200 ms by the clock: a count of short sleeps waits far longer on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!gTapReady.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return gTap.load(std::memory_order_acquire) != nullptr;
}

void MonitorConfigure(MonitorClient & client, const std::optional<GestureOptions> & options) {
    std::lock_guard<std::mutex> owning(gOwnerLock);
    if (options) {
        client.options = *options;
    } else {
        client.options.cgButton = -1;
    }
    if (gOwner == &client) {
        Publish(client);
    }
}

void MonitorPause(MonitorClient & client) {
    std::lock_guard<std::mutex> owning(gOwnerLock);
    client.paused = true;
    if (gOwner == &client) {
        Publish(client);
    }
}

void MonitorResume(MonitorClient & client) {
    std::lock_guard<std::mutex> owning(gOwnerLock);
    client.paused = false;
    if (gOwner == &client) {
        Publish(client);
    }
}

void MonitorStop(MonitorClient & client) {
    std::lock_guard<std::mutex> owning(gOwnerLock);
    client.options.cgButton = -1;
    if (gOwner && gOwner != &client) {
        return;
    }
    gWantedCgButton.store(-1, std::memory_order_relaxed);
    EndTapThread();
    ReleaseCallback();
    gOwner = nullptr;
}

void MonitorShutdown(MonitorClient & client) {
    std::lock_guard<std::mutex> owning(gOwnerLock);
    if (gOwner != &client) {
        return;
    }
    gWantedCgButton.store(-1, std::memory_order_relaxed);
    EndTapThread();
    {
        std::lock_guard<std::mutex> hold(gTsfnLock);
        gTsfnActive.store(false, std::memory_order_release);
        gTsfn.reset();
    }
    gOwner = nullptr;
}

bool MonitorHeldModifiers(EventSource & source) {
    return (source.flagsState() & kHeldMask) != 0;
}

}  // namespace quillet
