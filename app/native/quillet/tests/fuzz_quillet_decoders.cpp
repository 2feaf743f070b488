// The small decoders of what other processes and the shell hand the plug-in: a window handle
// Buffer, AT-SPI role names, PulseAudio process ids, application texts in UTF-8 (checked, cut,
// lowercased, converted for typing).
#include <cstdint>
#include <string>
#include <string_view>

#include "app_queries.h"
#include "atspi_accessibility.h"
#include "meeting_scan.h"
#include "pulse_audio.h"
#include "text.h"
#include "text_util.h"

using namespace quillet;

namespace {

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else {
            Check(cp < 0xD800 || cp > 0xDFFF);
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            out += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        } else {
            out += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                    char(0x80 | (cp & 0x3F))};
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    if (std::optional<uint64_t> handle = ViewHandleOfBytes(data, size)) {
        Check(size >= 8 && *handle != 0 && uint8_t(*handle) == data[0] && uint8_t(*handle >> 56) == data[7]);
    } else {
        Check(size < 8 || std::string_view(bytes.data(), 8) == std::string_view("\0\0\0\0\0\0\0\0", 8));
    }

    const std::string role = atspi::axRoleOfRoleName(bytes);
    Check(role.compare(0, 2, "AX") == 0 && role.size() <= size + 2);

    if (std::optional<int32_t> pid = pulse::processIdOfProperty(bytes)) {
        Check(*pid > 0 && bytes.find_first_not_of("0123456789") == std::string_view::npos &&
              std::stoll(std::string(bytes)) == *pid);
    }

    const bool valid = holvarn::isValidUtf8(bytes);
    const std::u16string units = holvarn::utf8ToUtf16(bytes);
    const std::string back = Utf16ToUtf8(units);
    Check(holvarn::isValidUtf8(back));
    if (valid) {
        Check(back == bytes);
    }
    if (valid) {
        const std::string lower = holvarn::lowercased(bytes);
        Check(holvarn::isValidUtf8(lower));
        for (size_t cap : {size_t(0), size_t(1), size / 2, kAxScanTitleCap}) {
            const std::string cut = CutUtf8(std::string(bytes), cap);
            Check(size <= cap ? cut.size() == size : cut.size() <= cap);
            Check(bytes.substr(0, cut.size()) == cut && holvarn::isValidUtf8(cut));
        }
    }
    const std::string_view last = LastPathComponent(bytes);
    Check(last.find('/') == std::string_view::npos && bytes.substr(size - last.size()) == last);
    return 0;
}
