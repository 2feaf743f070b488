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
#include "field_queries.h"
#include "input_monitor.h"
#include "meeting_scan.h"
#include "platform/platform.h"
#include "system_status.h"
#include "text.h"
#include "text_input.h"

namespace {

using namespace quillet;

// Raises the pending exception if there is one, else an Error with Node-API's last error message,
// else "Error in native callback".
void RaiseFailure(napi_env env) {
    std::string message = "Error in native callback";
    const napi_extended_error_info * info = nullptr;
    if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message) {
        message = info->error_message;
    }
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        return;
    }
    napi_throw_error(env, nullptr, message.c_str());
}

bool Check(napi_env env, napi_status status) {
    if (status == napi_ok) {
        return true;
    }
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
        for (napi_value & a : args) {
            a = undefined;
        }
    }
    return args;
}

napi_valuetype TypeOf(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    if (!value || !Check(env, napi_typeof(env, value, &type))) {
        return napi_undefined;
    }
    return type;
}

std::optional<std::string> StringArg(napi_env env, napi_value value) {
    if (TypeOf(env, value) != napi_string) {
        return std::nullopt;
    }
    size_t length = 0;
    if (!Check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) {
        return std::nullopt;
    }
    std::string text(length, '\0');
    if (!Check(env, napi_get_value_string_utf8(env, value, text.data(), length + 1, &length))) {
        return std::nullopt;
    }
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

napi_value String(napi_env env, const std::string & s) {
    napi_value v = nullptr;
    Check(env, napi_create_string_utf8(env, s.data(), s.size(), &v));
    return v;
}

napi_value Object(napi_env env) {
    napi_value v = nullptr;
    Check(env, napi_create_object(env, &v));
    return v;
}

void Set(napi_env env, napi_value object, const char * key, napi_value value) {
    if (object && value) {
        Check(env, napi_set_named_property(env, object, key, value));
    }
}

napi_value Number(napi_env env, double d) {
    napi_value v = nullptr;
    Check(env, napi_create_double(env, d, &v));
    return v;
}

napi_value Int(napi_env env, int32_t i) {
    napi_value v = nullptr;
    Check(env, napi_create_int32(env, i, &v));
    return v;
}

napi_value Array(napi_env env, size_t length) {
    napi_value v = nullptr;
    Check(env, napi_create_array_with_length(env, length, &v));
    return v;
}

void SetElement(napi_env env, napi_value array, size_t index, napi_value value) {
    if (array && value) {
        Check(env, napi_set_element(env, array, uint32_t(index), value));
    }
}

// Calls visit for each element of an array, reading its length again before every element:
// reading one may change the array.
template <typename Visit>
void ForEachElement(napi_env env, napi_value array, Visit visit) {
    for (uint32_t i = 0;; i++) {
        uint32_t length = 0;
        if (!Check(env, napi_get_array_length(env, array, &length)) || i >= length) {
            break;
        }
        napi_value element = nullptr;
        if (Check(env, napi_get_element(env, array, i, &element))) {
            visit(element);
        }
    }
}

bool IsArray(napi_env env, napi_value value) {
    bool isArray = false;
    return value && Check(env, napi_is_array(env, value, &isArray)) && isArray;
}

Platform & platform() {
    return systemPlatform();
}

// What belongs to one environment (the main thread's or a worker's) that loaded the plug-in.
struct EnvData {
    MonitorClient monitor;
};

EnvData & envData(napi_env env) {
    void * data = nullptr;
    if (napi_get_instance_data(env, &data) != napi_ok || !data) {
        // Only reached when the module's set-up failed; the calls then act on a client that owns
        // nothing.
        static thread_local EnvData orphan;
        return orphan;
    }
    return *static_cast<EnvData *>(data);
}

napi_value SetPreventsActivation(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 2);
    bool isBuffer = false;
    if (!args[0] || !Check(env, napi_is_buffer(env, args[0], &isBuffer)) || !isBuffer) {
        return Null(env);
    }
    if (TypeOf(env, args[1]) != napi_boolean) {
        return Null(env);
    }
    bool prevent = false;
    if (!Check(env, napi_get_value_bool(env, args[1], &prevent))) {
        return Null(env);
    }
    void * data = nullptr;
    size_t length = 0;
    if (!Check(env, napi_get_buffer_info(env, args[0], &data, &length))) {
        return Null(env);
    }
    std::optional<uint64_t> handle = ViewHandleOfBytes(static_cast<const uint8_t *>(data), length);
    if (!handle) {
        return Null(env);
    }
    ShellWindows & windows = platform().shellWindows;
    std::optional<uint64_t> window = windows.windowOfView(*handle);
    if (!window) {
        return Null(env);
    }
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
        if (!Check(env, napi_create_threadsafe_function(env, args[0], nullptr, name, 0, 1, nullptr, nullptr, nullptr,
                                                        nullptr, &tsfn))) {
            return nullptr;
        }
        return std::make_unique<ThreadSafeCallback>(env, tsfn);
    };
    return Bool(env, MonitorStart(envData(env).monitor, platform().events, make));
}

// A property's value when the object has it (its own or inherited); null otherwise.
napi_value Property(napi_env env, napi_value object, const char * key) {
    bool has = false;
    if (!Check(env, napi_has_named_property(env, object, key, &has)) || !has) {
        return nullptr;
    }
    napi_value value = nullptr;
    if (!Check(env, napi_get_named_property(env, object, key, &value))) {
        return nullptr;
    }
    return value;
}

bool Truthy(napi_env env, napi_value value) {
    napi_value coerced = nullptr;
    bool b = false;
    if (!value || !Check(env, napi_coerce_to_bool(env, value, &coerced))) {
        return false;
    }
    Check(env, napi_get_value_bool(env, coerced, &b));
    return b;
}

napi_value Configure(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    if (TypeOf(env, args[0]) != napi_object) {
        MonitorConfigure(envData(env).monitor, std::nullopt);
        return Undefined(env);
    }
    GestureOptions options;
    napi_value button = Property(env, args[0], "cgButton");
    if (button && TypeOf(env, button) == napi_number) {
        Check(env, napi_get_value_int32(env, button, &options.cgButton));
    }
    options.wantMeta = Truthy(env, Property(env, args[0], "wantMeta"));
    options.wantAlt = Truthy(env, Property(env, args[0], "wantAlt"));
    options.wantShift = Truthy(env, Property(env, args[0], "wantShift"));
    MonitorConfigure(envData(env).monitor, options);
    return Undefined(env);
}

napi_value Pause(napi_env env, napi_callback_info) {
    MonitorPause(envData(env).monitor);
    return Undefined(env);
}

napi_value Resume(napi_env env, napi_callback_info) {
    MonitorResume(envData(env).monitor);
    return Undefined(env);
}

napi_value Stop(napi_env env, napi_callback_info) {
    MonitorStop(envData(env).monitor);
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
    if (!text) {
        return Bool(env, false);
    }
    return Bool(env, quillet::TypeText(platform().keys, holvarn::utf8ToUtf16(*text)));
}

napi_value FrontApp(napi_env env, napi_callback_info) {
    napi_value result = Object(env);
    std::optional<RunningApplication> app = platform().workspace.frontmostApplication();
    if (app && app->localizedName) {
        Set(env, result, "name", String(env, *app->localizedName));
    }
    if (app && app->bundleIdentifier) {
        Set(env, result, "bundleId", String(env, *app->bundleIdentifier));
    }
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
    if (!name) {
        return String(env, "");
    }
    return String(env, quillet::FrontWindowTitle(platform().workspace, platform().accessibility, *name));
}

napi_value WindowTitles(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    std::vector<std::string> titles;
    if (IsArray(env, args[0]) && platform().accessibility.isProcessTrusted()) {
        ForEachElement(env, args[0], [&](napi_value element) {
            if (std::optional<std::string> name = StringArg(env, element)) {
                AppendWindowTitles(platform().workspace, platform().accessibility, *name, titles);
            }
        });
    }
    napi_value result = Array(env, titles.size());
    for (size_t i = 0; i < titles.size(); i++) {
        SetElement(env, result, i, String(env, titles[i]));
    }
    return result;
}

napi_value CanAutomate(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 1);
    std::optional<std::string> bundleId = StringArg(env, args[0]);
    return Bool(env, bundleId && quillet::CanAutomate(platform().automation, *bundleId));
}

napi_value MicCaptureApps(napi_env env, napi_callback_info) {
    std::optional<std::vector<MicUser>> users = quillet::MicCaptureApps(platform().audio);
    if (!users) {
        return Undefined(env);
    }
    napi_value result = Array(env, users->size());
    for (size_t i = 0; i < users->size(); i++) {
        napi_value user = Object(env);
        Set(env, user, "pid", Int(env, (*users)[i].pid));
        Set(env, user, "bundle", String(env, (*users)[i].bundle));
        SetElement(env, result, i, user);
    }
    return result;
}

napi_value BrowserUrl(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 3);
    std::optional<std::string> name = StringArg(env, args[0]);
    if (!name) {
        return String(env, "");
    }
    const std::string bundleId = StringArg(env, args[1]).value_or("");
    const std::string kind = StringArg(env, args[2]).value_or("");
    return String(env, quillet::BrowserUrl(platform().workspace, platform().accessibility, *name, bundleId, kind));
}

napi_value FocusedField(napi_env env, napi_callback_info) {
    return String(env, std::string(quillet::FocusedField(platform().workspace, platform().accessibility)));
}

napi_value SelectedText(napi_env env, napi_callback_info) {
    std::optional<std::string> text = quillet::SelectedText(platform().workspace, platform().accessibility);
    return text ? String(env, *text) : Null(env);
}

// A meeting scan in flight: the work item, its promise and the scan itself.
struct MeetingScanJob {
    AxMeetingScanWorker worker;
    napi_deferred deferred = nullptr;
    napi_async_work work = nullptr;
};

napi_value FrameObject(napi_env env, const AXRect & r) {
    napi_value frame = Object(env);
    Set(env, frame, "x", Number(env, r.origin.x));
    Set(env, frame, "y", Number(env, r.origin.y));
    Set(env, frame, "w", Number(env, r.size.width));
    Set(env, frame, "h", Number(env, r.size.height));
    return frame;
}

napi_value ScanNodeObject(napi_env env, const AxScanNode & n) {
    napi_value node = Object(env);
    Set(env, node, "role", String(env, n.role));
    Set(env, node, "depth", Int(env, n.depth));
    Set(env, node, "parent", Int(env, n.parent));
    const std::pair<const char *, const std::string *> texts[] = {
        {"subrole", &n.subrole}, {"title", &n.title}, {"value", &n.value}, {"desc", &n.desc}, {"ident", &n.ident}};
    for (const auto & [key, text] : texts) {
        if (!text->empty()) {
            Set(env, node, key, String(env, *text));
        }
    }
    if (n.hasFrame) {
        Set(env, node, "frame", FrameObject(env, n.frame));
    }
    return node;
}

napi_value ScanResultObject(napi_env env, const AxMeetingScanWorker & w) {
    napi_value result = Object(env);
    Set(env, result, "pid", Int(env, w.pid));
    Set(env, result, "appName", String(env, w.appName));
    Set(env, result, "windowTitle", String(env, w.windowTitle));
    if (w.hasWindowFrame) {
        Set(env, result, "windowFrame", FrameObject(env, w.windowFrame));
    }
    napi_value nodes = Array(env, w.nodes.size());
    for (size_t i = 0; i < w.nodes.size(); i++) {
        SetElement(env, nodes, i, ScanNodeObject(env, w.nodes[i]));
    }
    Set(env, result, "nodes", nodes);
    Set(env, result, "nodeCount", Int(env, int32_t(w.nodes.size())));
    Set(env, result, "truncated", Bool(env, w.truncated));
    Set(env, result, "ms", Number(env, w.ms));
    return result;
}

void ExecuteMeetingScan(napi_env, void * data) {
    static_cast<MeetingScanJob *>(data)->worker.Execute(platform().accessibility);
}

void CompleteMeetingScan(napi_env env, napi_status status, void * data) {
    std::unique_ptr<MeetingScanJob> job(static_cast<MeetingScanJob *>(data));
    napi_handle_scope scope = nullptr;
    if (!Check(env, napi_open_handle_scope(env, &scope))) {
        scope = nullptr;
    }
    const AxMeetingScanWorker & w = job->worker;
    // The work never fails; a cancelled one never ran and so never held the busy flag.
    napi_value result = status == napi_ok && !w.busy && w.found ? ScanResultObject(env, w) : Null(env);
    Check(env, napi_resolve_deferred(env, job->deferred, result));
    Check(env, napi_delete_async_work(env, job->work));
    if (scope) {
        Check(env, napi_close_handle_scope(env, scope));
    }
}

napi_value ResolvedNull(napi_env env) {
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    if (Check(env, napi_create_promise(env, &deferred, &promise))) {
        Check(env, napi_resolve_deferred(env, deferred, Null(env)));
    }
    return promise;
}

AxScanOptions ScanOptions(napi_env env, napi_value object) {
    AxScanOptions options;
    if (TypeOf(env, object) != napi_object) {
        return options;
    }
    const auto number = [&](const char * key) -> napi_value {
        napi_value v = Property(env, object, key);
        return v && TypeOf(env, v) == napi_number ? v : nullptr;
    };
    if (napi_value v = Property(env, object, "titleHint")) {
        options.titleHint = StringArg(env, v);
    }
    if (napi_value v = Property(env, object, "chromium"); v && TypeOf(env, v) == napi_boolean) {
        bool b = false;
        if (Check(env, napi_get_value_bool(env, v, &b))) {
            options.chromium = b;
        }
    }
    for (auto [key, field] : {std::pair{"maxNodes", &options.maxNodes}, std::pair{"maxDepth", &options.maxDepth}}) {
        int32_t i = 0;
        if (napi_value v = number(key); v && Check(env, napi_get_value_int32(env, v, &i))) {
            *field = i;
        }
    }
    double d = 0;
    if (napi_value v = number("budgetMs"); v && Check(env, napi_get_value_double(env, v, &d))) {
        options.budgetMs = d;
    }
    return options;
}

napi_value AxMeetingScan(napi_env env, napi_callback_info info) {
    std::vector<napi_value> args = Args(env, info, 2);
    if (!IsArray(env, args[0]) || !platform().accessibility.isProcessTrusted()) {
        return ResolvedNull(env);
    }
    auto job = std::make_unique<MeetingScanJob>();
    AxMeetingScanWorker & w = job->worker;
    w.setOptions(ScanOptions(env, args[1]));
    ForEachElement(env, args[0], [&](napi_value element) {
        std::optional<std::string> name = StringArg(env, element);
        if (!name) {
            return;
        }
        for (const RunningApplication & app : RunningAppsNamed(platform().workspace, *name)) {
            w.pids.push_back(app.processIdentifier);
            w.names.push_back(*name);
        }
    });
    if (w.pids.empty()) {
        return ResolvedNull(env);
    }
    napi_value promise = nullptr;
    napi_value resourceName = String(env, "generic");
    if (!Check(env, napi_create_promise(env, &job->deferred, &promise))) {
        return promise;
    }
    if (!Check(env, napi_create_async_work(env, nullptr, resourceName, ExecuteMeetingScan, CompleteMeetingScan,
                                           job.get(), &job->work))) {
        Check(env, napi_resolve_deferred(env, job->deferred, Null(env)));
        return promise;
    }
    if (!Check(env, napi_queue_async_work(env, job->work))) {
        Check(env, napi_delete_async_work(env, job->work));
        Check(env, napi_resolve_deferred(env, job->deferred, Null(env)));
        return promise;
    }
    job.release();
    return promise;
}

napi_value NotificationStatus(napi_env env, napi_callback_info) {
    const NotifSettings settings = quillet::NotificationStatus(platform().notifications);
    napi_value result = Object(env);
    Set(env, result, "authorization", String(env, settings.authorization));
    Set(env, result, "badge", String(env, settings.badge));
    Set(env, result, "alert", String(env, settings.alert));
    return result;
}

struct Export {
    const char * name;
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

// Runs when the environment ends (a worker that finishes or is terminated included), before
// Node-API finalises its thread-safe functions; it frees the environment's data.
void EndOfEnvironment(void * data) {
    auto * own = static_cast<EnvData *>(data);
    MonitorShutdown(own->monitor);
    delete own;
}

}  // namespace

NAPI_MODULE_INIT() {
    for (const Export & e : kExports) {
        napi_value function = nullptr;
        if (!Check(env, napi_create_function(env, nullptr, 0, e.function, nullptr, &function))) {
            continue;
        }
        Check(env, napi_set_named_property(env, exports, e.name, function));
    }
    // Loading the plug-in again into the same environment keeps its data.
    void * existing = nullptr;
    if (napi_get_instance_data(env, &existing) == napi_ok && existing) {
        return exports;
    }
    auto * data = new EnvData();
    if (!Check(env, napi_set_instance_data(env, data, nullptr, nullptr))) {
        delete data;
        return exports;
    }
    Check(env, napi_add_env_cleanup_hook(env, EndOfEnvironment, data));
    return exports;
}
