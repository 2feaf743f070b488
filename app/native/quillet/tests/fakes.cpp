#include "fakes.h"

#include <chrono>
#include <thread>

namespace quillet::fake {

class FakeRunLoop : public RunLoop {
public:
    explicit FakeRunLoop(FakeEventSource & source) : source_(source) {}

    void run() override {
        std::unique_lock<std::mutex> hold(source_.lock_);
        source_.running_ = this;
        for (;;) {
            source_.changed_.wait(hold, [&] { return stopped_ || !queue_.empty(); });
            if (stopped_) {
                break;
            }
            InputEvent e = queue_.front();
            hold.unlock();
            if (handler_) {
                handler_(e);
            }
            hold.lock();
            queue_.pop_front();
            source_.changed_.notify_all();
        }
        source_.running_ = nullptr;
        queue_.clear();
        source_.changed_.notify_all();
    }

    void stop() override {
        std::lock_guard<std::mutex> hold(source_.lock_);
        stopped_ = true;
        source_.changed_.notify_all();
    }

    FakeEventSource & source_;
    TapHandler handler_;
    std::deque<InputEvent> queue_;
    bool stopped_ = false;
};

class FakeTap : public EventTap {
public:
    FakeTap(FakeEventSource & source, FakeRunLoop & loop) : source_(source), loop_(loop) {}
    ~FakeTap() override {
        std::lock_guard<std::mutex> hold(source_.lock_);
        loop_.handler_ = nullptr;
    }
    void setEnabled(bool enabled) override {
        std::lock_guard<std::mutex> hold(source_.lock_);
        source_.enableCalls_.push_back(enabled);
    }

private:
    FakeEventSource & source_;
    FakeRunLoop & loop_;
};

std::unique_ptr<RunLoop> FakeEventSource::createRunLoop() {
    if (failLoop) {
        return nullptr;
    }
    return std::make_unique<FakeRunLoop>(*this);
}

std::unique_ptr<EventTap> FakeEventSource::createTap(RunLoop & loop, TapHandler handler) {
    while (tapHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (failTap) {
        return nullptr;
    }
    auto & fakeLoop = static_cast<FakeRunLoop &>(loop);
    std::lock_guard<std::mutex> hold(lock_);
    fakeLoop.handler_ = std::move(handler);
    // A real tap's events wait in its connection from the moment it exists, before the loop
    // runs: start says true at this point, so a post right after it must not be lost.
    running_ = &fakeLoop;
    return std::make_unique<FakeTap>(*this, fakeLoop);
}

bool FakeEventSource::post(const InputEvent & event) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_) {
        return false;
    }
    running_->queue_.push_back(event);
    changed_.notify_all();
    return true;
}

void FakeEventSource::drain() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return !running_ || running_->queue_.empty(); });
}

std::vector<bool> FakeEventSource::enableCalls() {
    std::lock_guard<std::mutex> hold(lock_);
    return enableCalls_;
}

bool CountingCallback::callNonBlocking() {
    if (releases > 0) {
        callsAfterRelease++;
    }
    calls++;
    return true;
}

void CountingCallback::release() {
    releases++;
}

GestureCallbackMaker CallbackMaker::maker() {
    return [this]() -> std::unique_ptr<GestureCallback> {
        if (fail) {
            return nullptr;
        }
        auto callback = std::make_shared<CountingCallback>();
        made.push_back(callback);
        // The monitor owns what it is given; the test keeps its own view of the counters.
        struct Handle : GestureCallback {
            std::shared_ptr<CountingCallback> c;
            bool callNonBlocking() override { return c->callNonBlocking(); }
            void release() override { c->release(); }
        };
        auto handle = std::make_unique<Handle>();
        handle->c = callback;
        return handle;
    };
}

bool RecordingKeyPoster::post(const KeyEvent & event) {
    if (failDown && *failDown == event.down) {
        return false;
    }
    posted.push_back(event);
    return true;
}

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
    if (frontmost < 0 || size_t(frontmost) >= apps.size()) {
        return std::nullopt;
    }
    return apps[size_t(frontmost)];
}

std::vector<RunningApplication> FakeWorkspace::runningApplicationsWithBundleIdentifier(std::string_view id) {
    std::vector<RunningApplication> found;
    for (const RunningApplication & a : apps) {
        if (a.bundleIdentifier == id) {
            found.push_back(a);
        }
    }
    return found;
}

bool FakeWorkspace::activate(const RunningApplication & app, uint32_t options) {
    activations.emplace_back(app.processIdentifier, options);
    return activateAnswer;
}

namespace {

std::atomic<int> gLiveElements{0};

class FakeElement : public AXElementObject {
public:
    explicit FakeElement(const FakeNode * of) : node(of) { gLiveElements++; }
    ~FakeElement() override { gLiveElements--; }
    const FakeNode * const node;
};

AXElement handleOf(const FakeNode * node) {
    return std::make_shared<FakeElement>(node);
}

}  // namespace

FakeNode & FakeAccessibility::node(const std::string & name) {
    std::unique_ptr<FakeNode> & n = nodes_[name];
    if (!n) {
        n = std::make_unique<FakeNode>();
        n->name = name;
    }
    return *n;
}

const FakeNode * FakeAccessibility::nodeOf(const AXElement & element) {
    auto * e = dynamic_cast<const FakeElement *>(element.get());
    return e ? e->node : nullptr;
}

int FakeAccessibility::liveElements() {
    return gLiveElements;
}

bool FakeAccessibility::isProcessTrusted() {
    calls.push_back("trusted");
    return trusted;
}

AXElement FakeAccessibility::createApplication(int32_t pid) {
    calls.push_back("createApplication." + std::to_string(pid));
    auto it = applications.find(pid);
    return it == applications.end() ? nullptr : handleOf(it->second);
}

AXStatus FakeAccessibility::setMessagingTimeout(const AXElement & element, float seconds) {
    const FakeNode * n = nodeOf(element);
    calls.push_back((n ? n->name : "?") + ".timeout." + std::to_string(int(seconds * 1000)));
    return n ? AXStatus::Success : AXStatus::IllegalArgument;
}

AXStatus FakeAccessibility::copyAttributeValue(const AXElement & element, std::string_view attribute, AXValue & value) {
    value = std::monostate{};
    if (copyDelay.count() > 0) {
        std::this_thread::sleep_for(copyDelay);
    }
    const FakeNode * n = nodeOf(element);
    calls.push_back((n ? n->name : "?") + ".copy." + std::string(attribute));
    if (!n) {
        return AXStatus::IllegalArgument;
    }
    auto it = n->attributes.find(attribute);
    if (it == n->attributes.end()) {
        return AXStatus::AttributeUnsupported;
    }
    if (it->second.status != AXStatus::Success) {
        return it->second.status;
    }
    std::visit(
        [&](const auto & v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, FakeNode *>) {
                value = handleOf(v);
            } else if constexpr (std::is_same_v<T, std::vector<FakeNode *>>) {
                AXElementArray array;
                for (FakeNode * child : v) {
                    array.push_back(handleOf(child));
                }
                value = std::move(array);
            } else {
                value = v;
            }
        },
        it->second.value);
    return AXStatus::Success;
}

AXStatus FakeAccessibility::setAttributeValue(const AXElement & element, std::string_view attribute,
                                              const AXValue & value) {
    const FakeNode * n = nodeOf(element);
    const bool * b = std::get_if<bool>(&value);
    calls.push_back((n ? n->name : "?") + ".set." + std::string(attribute) + (b ? (*b ? "=true" : "=false") : "=?"));
    return n ? AXStatus::Success : AXStatus::IllegalArgument;
}

AXStatus FakeAccessibility::isAttributeSettable(const AXElement & element, std::string_view attribute,
                                                bool & settable) {
    const FakeNode * n = nodeOf(element);
    calls.push_back((n ? n->name : "?") + ".settable." + std::string(attribute));
    settable = false;
    if (!n) {
        return AXStatus::IllegalArgument;
    }
    auto it = n->settable.find(attribute);
    if (it == n->settable.end()) {
        return AXStatus::AttributeUnsupported;
    }
    settable = it->second.settable;
    return it->second.status;
}

void FakeNotificationCenter::requestSettings(NotificationSettingsHandler handler) {
    if (answer) {
        handler(*answer);
    } else {
        held.push_back(std::move(handler));
    }
}

AutomationStatus FakeAutomation::determinePermission(std::string_view id, bool askUser) {
    askedUser.push_back(askUser);
    auto it = answers.find(id);
    return it == answers.end() ? AutomationStatus::Failed : it->second;
}

}  // namespace quillet::fake
