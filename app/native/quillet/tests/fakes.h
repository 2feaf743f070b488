#pragma once

// Scripted stand-ins for the platform ports: inputs a real desktop cannot produce on demand, and a
// record of what the callers did.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "input_monitor.h"
#include "platform/platform.h"

namespace quillet::fake {

class FakeRunLoop;

class FakeEventSource : public EventSource {
public:
    std::unique_ptr<RunLoop> createRunLoop() override;
    std::unique_ptr<EventTap> createTap(RunLoop & loop, TapHandler handler) override;
    uint64_t flagsState() override { return flags; }

    // Hands an event to the tap's loop (from any thread); false when no tap exists or its loop ended.
    bool post(const InputEvent & event);
    // Waits until the tap thread has handled every event posted so far.
    void drain();
    std::vector<bool> enableCalls();

    std::atomic<bool> failLoop{false};
    std::atomic<bool> failTap{false};
    // While true, a tap being made waits: a start sees its tap come late, however busy the machine.
    std::atomic<bool> tapHeld{false};
    uint64_t flags = 0;

private:
    friend class FakeRunLoop;
    friend class FakeTap;
    std::mutex lock_;
    std::condition_variable changed_;
    FakeRunLoop * running_ = nullptr;
    std::vector<bool> enableCalls_;
};

// A gesture callback that counts its calls and notes a call after its release.
class CountingCallback : public GestureCallback {
public:
    bool callNonBlocking() override;
    void release() override;
    std::atomic<int> calls{0};
    std::atomic<int> releases{0};
    std::atomic<int> callsAfterRelease{0};
};

// Makes CountingCallbacks for start and keeps them alive for the checks.
struct CallbackMaker {
    std::vector<std::shared_ptr<CountingCallback>> made;
    bool fail = false;
    GestureCallbackMaker maker();
};

class RecordingKeyPoster : public KeyPoster {
public:
    uint64_t shortcutModifier() const override { return kEventFlagCommand; }
    bool post(const KeyEvent & event) override;
    std::vector<KeyEvent> posted;
    // Events with down == failDown are not made.
    std::optional<bool> failDown;
};

class FakeWorkspace : public Workspace {
public:
    std::vector<RunningApplication> runningApplications() override { return apps; }
    std::optional<RunningApplication> frontmostApplication() override;
    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view id) override;
    bool activate(const RunningApplication & app, uint32_t options) override;

    std::vector<RunningApplication> apps;
    int frontmost = -1;
    bool activateAnswer = true;
    std::vector<std::pair<int32_t, uint32_t>> activations;
};

// A node of a scripted accessibility tree. Attribute values name other nodes by pointer.
struct FakeNode;
using FakeValue = std::variant<std::monostate, AXString, AXURL, bool, double, AXPoint, AXSize, AXRect, FakeNode *,
                               std::vector<FakeNode *>, AXOther>;
struct FakeAttribute {
    AXStatus status = AXStatus::Success;
    FakeValue value;
};
struct FakeSettable {
    AXStatus status = AXStatus::Success;
    bool settable = false;
};
struct FakeNode {
    std::string name;
    std::map<std::string, FakeAttribute, std::less<>> attributes;
    std::map<std::string, FakeSettable, std::less<>> settable;
};

class FakeAccessibility : public AccessibilityPort {
public:
    bool isProcessTrusted() override;
    AXElement createApplication(int32_t pid) override;
    AXStatus setMessagingTimeout(const AXElement & element, float seconds) override;
    AXStatus copyAttributeValue(const AXElement & element, std::string_view attribute, AXValue & value) override;
    AXStatus setAttributeValue(const AXElement & element, std::string_view attribute, const AXValue & value) override;
    AXStatus isAttributeSettable(const AXElement & element, std::string_view attribute, bool & settable) override;

    FakeNode & node(const std::string & name);
    // The node an element handle stands for.
    static const FakeNode * nodeOf(const AXElement & element);
    // Element handles alive right now (each created or copied element counts once).
    static int liveElements();

    bool trusted = true;
    std::map<int32_t, FakeNode *> applications;
    // How long each attribute copy takes.
    std::chrono::microseconds copyDelay{0};
    // Every operation, as "node.operation[.attribute]", in call order.
    std::vector<std::string> calls;

private:
    std::map<std::string, std::unique_ptr<FakeNode>> nodes_;
};

class FakeAudioProcesses : public AudioProcesses {
public:
    std::optional<std::vector<AudioProcess>> processes() override { return list; }
    std::optional<std::vector<AudioProcess>> list;
};

// Answers at once when answer is set; otherwise keeps the handlers for the test to call.
class FakeNotificationCenter : public NotificationCenter {
public:
    bool available() override { return present; }
    void requestSettings(NotificationSettingsHandler handler) override;

    bool present = true;
    std::optional<std::optional<NotificationSettings>> answer;
    std::vector<NotificationSettingsHandler> held;
};

class FakeAutomation : public AutomationCheck {
public:
    AutomationStatus determinePermission(std::string_view id, bool askUser) override;
    std::map<std::string, AutomationStatus, std::less<>> answers;
    std::vector<bool> askedUser;
};

}  // namespace quillet::fake
