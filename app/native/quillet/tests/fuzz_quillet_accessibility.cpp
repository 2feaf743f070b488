// Another application's accessibility tree is outside input: any attribute may hold any kind of
// value, any text any bytes, children may point back up the tree. The input builds such a tree
// and the scan options, then every query that reads accessibility runs over it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app_queries.h"
#include "fakes.h"
#include "field_queries.h"
#include "meeting_scan.h"

using namespace quillet;

namespace {

constexpr std::string_view kAttributes[] = {
    kAXRoleAttribute,         kAXSubroleAttribute,       kAXTitleAttribute,      kAXDescriptionAttribute,
    kAXIdentifierAttribute,   kAXValueAttribute,         kAXURLAttribute,        kAXChildrenAttribute,
    kAXWindowsAttribute,      kAXFocusedWindowAttribute, kAXMainWindowAttribute, kAXFocusedUIElementAttribute,
    kAXSelectedTextAttribute, kAXFrameAttribute,         kAXPositionAttribute,   kAXSizeAttribute,
};

constexpr std::string_view kRoles[] = {kAXWindowRole,   kAXWebAreaRole,     kAXTextFieldRole,       kAXTextAreaRole,
                                       kAXComboBoxRole, kAXSearchFieldRole, kAXSecureTextFieldRole, "AXGroup"};

constexpr AXStatus kStatuses[] = {AXStatus::Success,        AXStatus::Failure,        AXStatus::IllegalArgument,
                                  AXStatus::InvalidElement, AXStatus::CannotComplete, AXStatus::AttributeUnsupported,
                                  AXStatus::NoValue,        AXStatus::APIDisabled};

// Any double, NaN and infinities included.
double AnyDouble(FuzzedDataProvider & in) {
    const uint64_t bits = in.ConsumeIntegral<uint64_t>();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// A text that is now and then long enough to pass the text buffer and the caps.
std::string AnyText(FuzzedDataProvider & in) {
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
        return std::string(in.ConsumeIntegralInRange<size_t>(190, 4200), char(in.ConsumeIntegral<uint8_t>()));
    }
    if (in.ConsumeBool()) {
        return std::string(kRoles[in.ConsumeIntegralInRange<size_t>(0, std::size(kRoles) - 1)]);
    }
    return in.ConsumeRandomLengthString(64);
}

fake::FakeValue AnyValue(FuzzedDataProvider & in, const std::vector<fake::FakeNode *> & nodes) {
    const auto node = [&] { return nodes[in.ConsumeIntegralInRange<size_t>(0, nodes.size() - 1)]; };
    switch (in.ConsumeIntegralInRange(0, 10)) {
        case 0: return std::monostate{};
        case 1: return AXString{AnyText(in)};
        case 2: return AXURL{AnyText(in)};
        case 3: return in.ConsumeBool();
        case 4: return AnyDouble(in);
        case 5: return AXPoint{AnyDouble(in), AnyDouble(in)};
        case 6: return AXSize{AnyDouble(in), AnyDouble(in)};
        case 7: return AXRect{{AnyDouble(in), AnyDouble(in)}, {AnyDouble(in), AnyDouble(in)}};
        case 8: return node();
        case 9: {
            std::vector<fake::FakeNode *> list(in.ConsumeIntegralInRange<size_t>(0, 8));
            for (fake::FakeNode *& n : list) {
                n = node();
            }
            return list;
        }
        default: return AXOther{};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::FakeAccessibility ax;
    ax.trusted = in.ConsumeIntegralInRange(0, 7) != 0;
    std::vector<fake::FakeNode *> nodes(in.ConsumeIntegralInRange<size_t>(1, 24));
    for (size_t i = 0; i < nodes.size(); i++) {
        nodes[i] = &ax.node("n" + std::to_string(i));
    }
    for (fake::FakeNode * n : nodes) {
        for (std::string_view attribute : kAttributes) {
            if (in.ConsumeBool()) {
                continue;
            }
            fake::FakeAttribute & a = n->attributes[std::string(attribute)];
            a.status = in.ConsumeIntegralInRange(0, 5) == 0 ? in.PickValueInArray(kStatuses) : AXStatus::Success;
            a.value = AnyValue(in, nodes);
        }
        if (in.ConsumeBool()) {
            n->settable[std::string(kAXValueAttribute)] = {in.PickValueInArray(kStatuses), in.ConsumeBool()};
        }
    }

    fake::FakeWorkspace workspace;
    const std::string names[] = {"Meet", "zoom.us", "Firefox"};
    for (int32_t pid = in.ConsumeIntegralInRange(-1, 2); pid < 4; pid++) {
        RunningApplication app;
        app.processIdentifier = pid;
        app.localizedName = names[size_t(pid + 1) % std::size(names)];
        if (in.ConsumeBool()) {
            app.bundleIdentifier = in.ConsumeRandomLengthString(16);
        }
        if (in.ConsumeBool()) {
            app.executablePath = "/usr/bin/" + in.ConsumeRandomLengthString(16);
        }
        app.terminated = in.ConsumeIntegralInRange(0, 7) == 0;
        workspace.apps.push_back(app);
        if (in.ConsumeBool()) {
            ax.applications[pid] = nodes[in.ConsumeIntegralInRange<size_t>(0, nodes.size() - 1)];
        }
    }
    workspace.frontmost = in.ConsumeIntegralInRange(-1, int(workspace.apps.size()));

    AxScanOptions options;
    if (in.ConsumeBool()) {
        options.titleHint = in.ConsumeRandomLengthString(8);
    }
    if (in.ConsumeBool()) {
        options.chromium = in.ConsumeBool();
    }
    // The caller's bounds are the caller's: kept small here so that one input stays quick.
    if (in.ConsumeBool()) {
        options.maxNodes = in.ConsumeIntegralInRange(-5, 400);
    }
    if (in.ConsumeBool()) {
        options.maxDepth = in.ConsumeIntegral<int32_t>();
    }
    if (in.ConsumeBool()) {
        options.budgetMs = in.ConsumeBool() ? AnyDouble(in) : 60.0;
    }
    if (options.budgetMs && !(*options.budgetMs <= 60.0)) {
        options.budgetMs = 60.0;
    }
    AxMeetingScanWorker worker;
    worker.setOptions(options);
    for (const std::string & name : names) {
        for (const RunningApplication & app : RunningAppsNamed(workspace, name)) {
            worker.pids.push_back(app.processIdentifier);
            worker.names.push_back(name);
        }
    }
    worker.Execute(ax);
    for (const AxScanNode & n : worker.nodes) {
        if (n.parent >= int32_t(worker.nodes.size()) || n.role.size() > kAxScanRoleCap ||
            n.value.size() > kAxScanValueCap || n.title.size() > kAxScanTitleCap) {
            __builtin_trap();
        }
    }

    const std::string query = in.ConsumeRandomLengthString(12);
    std::vector<std::string> titles;
    for (const std::string & name : names) {
        AppendWindowTitles(workspace, ax, name, titles);
    }
    AppendWindowTitles(workspace, ax, query, titles);
    FrontWindowTitle(workspace, ax, names[0]);
    FrontWindowTitle(workspace, ax, query);
    FocusedField(workspace, ax);
    SelectedText(workspace, ax);
    BrowserUrl(workspace, ax, names[2], in.ConsumeRandomLengthString(12), in.ConsumeBool() ? "chromium" : "");
    return 0;
}
