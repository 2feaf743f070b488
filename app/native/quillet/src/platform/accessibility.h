#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet {

// The answer of every accessibility operation; callers treat anything but Success as no value.
enum class AXStatus {
    Success = 0,
    Failure,
    IllegalArgument,
    InvalidElement,  // the element is gone
    CannotComplete,  // no answer, or no answer within the messaging timeout
    AttributeUnsupported,
    NoValue,
    APIDisabled,  // this process may not use accessibility
};

struct AXPoint {
    double x = 0;
    double y = 0;
};
struct AXSize {
    double width = 0;
    double height = 0;
};
struct AXRect {
    AXPoint origin;
    AXSize size;
};

// Text as the other application gave it: bytes meant to be UTF-8, not checked yet.
struct AXString {
    std::string bytes;
};
// An address; its text is what callers use.
struct AXURL {
    std::string bytes;
};
// A value of a kind no caller accepts (a dictionary, data, an unknown object).
struct AXOther {};

// An element of another application's user interface. Each handle owns one reference to the
// platform object: copying a handle retains it, dropping the last handle releases it. A null
// handle is no element.
class AXElementObject {
public:
    virtual ~AXElementObject() = default;
};
using AXElement = std::shared_ptr<AXElementObject>;
using AXElementArray = std::vector<AXElement>;

// A copied attribute value. The value owns what it holds (elements included) and releases it when
// dropped. monostate is a successful copy that gave no value.
using AXValue = std::variant<std::monostate, AXString, AXURL, bool, double, AXPoint, AXSize, AXRect, AXElement,
                             AXElementArray, AXOther>;

inline constexpr std::string_view kAXFocusedWindowAttribute = "AXFocusedWindow";
inline constexpr std::string_view kAXMainWindowAttribute = "AXMainWindow";
inline constexpr std::string_view kAXWindowsAttribute = "AXWindows";
inline constexpr std::string_view kAXTitleAttribute = "AXTitle";
inline constexpr std::string_view kAXRoleAttribute = "AXRole";
inline constexpr std::string_view kAXSubroleAttribute = "AXSubrole";
inline constexpr std::string_view kAXDescriptionAttribute = "AXDescription";
inline constexpr std::string_view kAXIdentifierAttribute = "AXIdentifier";
inline constexpr std::string_view kAXValueAttribute = "AXValue";
inline constexpr std::string_view kAXURLAttribute = "AXURL";
inline constexpr std::string_view kAXChildrenAttribute = "AXChildren";
inline constexpr std::string_view kAXFocusedUIElementAttribute = "AXFocusedUIElement";
inline constexpr std::string_view kAXSelectedTextAttribute = "AXSelectedText";
inline constexpr std::string_view kAXFrameAttribute = "AXFrame";
inline constexpr std::string_view kAXPositionAttribute = "AXPosition";
inline constexpr std::string_view kAXSizeAttribute = "AXSize";
inline constexpr std::string_view kAXManualAccessibilityAttribute = "AXManualAccessibility";

inline constexpr std::string_view kAXWindowRole = "AXWindow";
inline constexpr std::string_view kAXWebAreaRole = "AXWebArea";
inline constexpr std::string_view kAXTextFieldRole = "AXTextField";
inline constexpr std::string_view kAXTextAreaRole = "AXTextArea";
inline constexpr std::string_view kAXComboBoxRole = "AXComboBox";
inline constexpr std::string_view kAXSearchFieldRole = "AXSearchField";
inline constexpr std::string_view kAXSecureTextFieldRole = "AXSecureTextField";

// The messaging timeout every application element gets before its first message.
inline constexpr float kAXApplicationTimeoutSeconds = 0.35f;

// Reads other applications' user interfaces. Every operation may be called from any thread; the
// backend serialises them. An element's messaging timeout bounds each message sent for it (and for
// the elements copied from it) to an application that does not answer.
class AccessibilityPort {
public:
    virtual ~AccessibilityPort() = default;
    // Whether this process may use accessibility. Never prompts.
    virtual bool isProcessTrusted() = 0;
    // The element of the application with that process id; null when there is none.
    virtual AXElement createApplication(int32_t processIdentifier) = 0;
    virtual AXStatus setMessagingTimeout(const AXElement & element, float seconds) = 0;
    // On Success value holds the attribute's value (possibly monostate); otherwise value is
    // monostate.
    virtual AXStatus copyAttributeValue(const AXElement & element, std::string_view attribute, AXValue & value) = 0;
    virtual AXStatus setAttributeValue(const AXElement & element, std::string_view attribute,
                                       const AXValue & value) = 0;
    virtual AXStatus isAttributeSettable(const AXElement & element, std::string_view attribute, bool & settable) = 0;
};

}  // namespace quillet
