// The plug-in's entry point: the table of functions the shell calls and the calling conventions
// they share. Wrong arguments give each function's neutral result; a failed Node-API call raises a
// JavaScript exception and the function carries on to its end.

#include <node_api.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_queries.h"
#include "input_monitor.h"
#include "platform/platform.h"
#include "text_input.h"
#include "text_util.h"

namespace {

using namespace quillet;

// Raises the pending exception if there is one, else an Error with Node-API's last error message,
// else "Error in native callback".
void RaiseFailure(napi_env env) {
    std::string message = "Error in native callback";
    const napi_extended_error_info* info = nullptr;
    if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message) {
        message = info->error_message;
    }
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
    napi_throw_error(env, nullptr, message.c_str());
}

bool Check(napi_env env, napi_status status) {
    if (status == napi_ok) return true;
    RaiseFailure(env);
    return false;
}

// The first n arguments; missing ones read as undefined, extra ones are ignored.
std::vector<napi_value> Args(napi_env env, napi_callback_info info, size_t n) {
    std::vector<napi_value> args(n, nullptr);
    size_t argc = n;
    if (!Check(env, napi_get_cb_info(env, info, &argc, args.data(), nullptr, nullptr))) {
        napi_value undefined = nullptr;
        Check(env, napi_get_undefined(env, &undefined));
        for (napi_value& a : args) a = undefined;
    }
    return args;
}

napi_valuetype TypeOf(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (!value || !Check(env, napi_typeof(env, value, &type))) return napi_undefined;
    return type;
}

std::optional<std::string> StringArg(napi_env env, napi_value value) {
    if (TypeOf(env, value) != napi_string) return std::nullopt;
    size_t length = 0;
    if (!Check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) return std::nullopt;
    std::string text(length, '\0');
    if (!Check(env, napi_get_value_string_utf8(env, value, text.data(), length + 1, &length))) return std::nullopt;
    text.resize(length);
    return text;
}

napi_value Undefined(napi_env env) {
    napi_value v = nullptr;
    Check(env, napi_get_undefined(env, &v));
    return v;
}

napi_value Null(napi_env env) {
    napi_value v = nullptr;
    Check(env, napi_get_null(env, &v));
    return v;
}

napi_value Bool(napi_env env, bool b) {
    napi_value v = nullptr;
    Check(env, napi_get_boolean(env, b, &v));
    return v;
}

napi_value String(napi_env env, const std::string& s) {
    napi_value v = nullptr;
    Check(env, napi_create_string_utf8(env, s.data(), s.size(), &v));
    return v;
}

napi_value Object(napi_env env) {
    napi_value v = nullptr;
    Check(env, napi_create_object(env, &v));
    return v;
}

void Set(napi_env env, napi_value object, const char* key, napi_value value) {
    if (object && value) Check(env, napi_set_named_property(env, object, key, value));
}

Platform& platform() { return systemPlatform(); }

napi_value SetPreventsActivation(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 2);
    bool isBuffer = false;
    if (!args[0] || !Check(env, napi_is_buffer(env, args[0], &isBuffer)) || !isBuffer) return Null(env);
    if (TypeOf(env, args[1]) != napi_boolean) return Null(env);
    bool prevent = false;
    if (!Check(env, napi_get_value_bool(env, args[1], &prevent))) return Null(env);
    void* data = nullptr;
    size_t length = 0;
    if (!Check(env, napi_get_buffer_info(env, args[0], &data, &length)) || length < 8) return Null(env);
    uint64_t handle = 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int i = 7; i >= 0; i--) handle = (handle << 8) | bytes[i];
    if (handle == 0) return Null(env);
    ShellWindows& windows = platform().shellWindows;
    std::optional<uint64_t> window = windows.windowOfView(handle);
    if (!window) return Null(env);
    const bool before = windows.preventsActivation(*window);
    windows.setPreventsActivation(*window, prevent);
    const bool after = windows.preventsActivation(*window);
    napi_value result = Object(env);
    Set(env, result, "before", Bool(env, before));
    Set(env, result, "after", Bool(env, after));
    return result;
}

class ThreadSafeCallback : public GestureCallback {
public:
    ThreadSafeCallback(napi_env env, napi_threadsafe_function tsfn) : env_(env), tsfn_(tsfn) {}
    bool callNonBlocking() override {
        return napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) == napi_ok;
    }
    void release() override { Check(env_, napi_release_threadsafe_function(tsfn_, napi_tsfn_release)); }

private:
    napi_env env_;
    napi_threadsafe_function tsfn_;
};

napi_value Start(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    if (TypeOf(env, args[0]) != napi_function) {
        Check(env, napi_throw_type_error(env, nullptr, "start(callback) requires a function"));
        return nullptr;
    }
    const GestureCallbackMaker make = [&]() -> std::unique_ptr<GestureCallback> {
        napi_value name = String(env, "quillet");
        napi_threadsafe_function tsfn = nullptr;
        if (!Check(env, napi_create_threadsafe_function(env, args[0], nullptr, name, 0, 1, nullptr, nullptr,
                                                        nullptr, nullptr, &tsfn))) {
            return nullptr;
        }
        return std::make_unique<ThreadSafeCallback>(env, tsfn);
    };
    return Bool(env, MonitorStart(platform().events, make, env));
}

// A property's value when the object has it (its own or inherited); null otherwise.
napi_value Property(napi_env env, napi_value object, const char* key) {
    bool has = false;
    if (!Check(env, napi_has_named_property(env, object, key, &has)) || !has) return nullptr;
    napi_value value = nullptr;
    if (!Check(env, napi_get_named_property(env, object, key, &value))) return nullptr;
    return value;
}

bool Truthy(napi_env env, napi_value value) {
    napi_value coerced = nullptr;
    bool b = false;
    if (!value || !Check(env, napi_coerce_to_bool(env, value, &coerced))) return false;
    Check(env, napi_get_value_bool(env, coerced, &b));
    return b;
}

napi_value Configure(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    if (TypeOf(env, args[0]) != napi_object) {
        MonitorConfigure(std::nullopt);
        return Undefined(env);
    }
    GestureOptions options;
    napi_value button = Property(env, args[0], "cgButton");
    if (button && TypeOf(env, button) == napi_number) Check(env, napi_get_value_int32(env, button, &options.cgButton));
    options.wantMeta = Truthy(env, Property(env, args[0], "wantMeta"));
    options.wantAlt = Truthy(env, Property(env, args[0], "wantAlt"));
    options.wantShift = Truthy(env, Property(env, args[0], "wantShift"));
    MonitorConfigure(options);
    return Undefined(env);
}

napi_value Pause(napi_env env, napi_callback_info) {
    MonitorPause();
    return Undefined(env);
}

napi_value Resume(napi_env env, napi_callback_info) {
    MonitorResume();
    return Undefined(env);
}

napi_value Stop(napi_env env, napi_callback_info) {
    MonitorStop();
    return Undefined(env);
}

napi_value HeldModifiers(napi_env env, napi_callback_info) {
    return Bool(env, MonitorHeldModifiers(platform().events));
}

napi_value Paste(napi_env env, napi_callback_info) {
    PostPaste(platform().keys);
    return Bool(env, true);
}

napi_value Copy(napi_env env, napi_callback_info) {
    PostCopy(platform().keys);
    return Bool(env, true);
}

napi_value TypeText(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    std::optional<std::string> text = StringArg(env, args[0]);
    if (!text) return Bool(env, false);
    quillet::TypeText(platform().keys, Utf8ToUtf16(*text));
    return Bool(env, true);
}

napi_value FrontApp(napi_env env, napi_callback_info) {
    napi_value result = Object(env);
    std::optional<RunningApplication> app = platform().workspace.frontmostApplication();
    if (app && app->localizedName) Set(env, result, "name", String(env, *app->localizedName));
    if (app && app->bundleIdentifier) Set(env, result, "bundleId", String(env, *app->bundleIdentifier));
    return result;
}

napi_value ActivateApp(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    std::optional<std::string> bundleId = StringArg(env, args[0]);
    return Bool(env, bundleId && quillet::ActivateApp(platform().workspace, *bundleId));
}

napi_value FrontWindowTitle(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    std::optional<std::string> name = StringArg(env, args[0]);
    if (!name) return String(env, "");
    return String(env, quillet::FrontWindowTitle(platform().workspace, platform().accessibility, *name));
}

napi_value WindowTitles(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    std::vector<std::string> titles;
    bool isArray = false;
    if (args[0] && Check(env, napi_is_array(env, args[0], &isArray)) && isArray &&
        platform().accessibility.isProcessTrusted()) {
        // The length is read again before every element: reading one may change the array.
        for (uint32_t i = 0;; i++) {
            uint32_t length = 0;
            if (!Check(env, napi_get_array_length(env, args[0], &length)) || i >= length) break;
            napi_value element = nullptr;
            if (!Check(env, napi_get_element(env, args[0], i, &element))) continue;
            if (std::optional<std::string> name = StringArg(env, element)) {
                AppendWindowTitles(platform().workspace, platform().accessibility, *name, titles);
            }
        }
    }
    napi_value result = nullptr;
    if (!Check(env, napi_create_array_with_length(env, titles.size(), &result))) return result;
    for (size_t i = 0; i < titles.size(); i++) {
        Check(env, napi_set_element(env, result, uint32_t(i), String(env, titles[i])));
    }
    return result;
}

napi_value CanAutomate(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    std::optional<std::string> bundleId = StringArg(env, args[0]);
    return Bool(env, bundleId && quillet::CanAutomate(platform().automation, *bundleId));
}

// Until microphone users are read from the sound server, the question counts as not askable.
napi_value MicCaptureApps(napi_env env, napi_callback_info) { return Undefined(env); }

napi_value BrowserUrl(napi_env env, napi_callback_info) { return String(env, ""); }

napi_value FocusedField(napi_env env, napi_callback_info) { return String(env, "unknown"); }

napi_value SelectedText(napi_env env, napi_callback_info) { return Null(env); }

napi_value AxMeetingScan(napi_env env, napi_callback_info) {
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    if (Check(env, napi_create_promise(env, &deferred, &promise))) {
        Check(env, napi_resolve_deferred(env, deferred, Null(env)));
    }
    return promise;
}

napi_value NotificationStatus(napi_env env, napi_callback_info) {
    napi_value result = Object(env);
    for (const char* key : {"authorization", "badge", "alert"}) Set(env, result, key, String(env, "unknown"));
    return result;
}

struct Export {
    const char* name;
    napi_callback function;
};

constexpr Export kExports[] = {
    {"setPreventsActivation", SetPreventsActivation},
    {"start", Start},
    {"configure", Configure},
    {"pause", Pause},
    {"resume", Resume},
    {"stop", Stop},
    {"paste", Paste},
    {"typeText", TypeText},
    {"frontApp", FrontApp},
    {"activateApp", ActivateApp},
    {"frontWindowTitle", FrontWindowTitle},
    {"windowTitles", WindowTitles},
    {"micCaptureApps", MicCaptureApps},
    {"browserUrl", BrowserUrl},
    {"canAutomate", CanAutomate},
    {"focusedField", FocusedField},
    {"selectedText", SelectedText},
    {"copy", Copy},
    {"heldModifiers", HeldModifiers},
    {"axMeetingScan", AxMeetingScan},
    {"notificationStatus", NotificationStatus},
};

void EndOfEnvironment(void* env) { MonitorShutdown(env); }

}  // namespace

NAPI_MODULE_INIT() {
    for (const Export& e : kExports) {
        napi_value function = nullptr;
        if (!Check(env, napi_create_function(env, nullptr, 0, e.function, nullptr, &function))) continue;
        Check(env, napi_set_named_property(env, exports, e.name, function));
    }
    Check(env, napi_add_env_cleanup_hook(env, EndOfEnvironment, env));
    return exports;
}
