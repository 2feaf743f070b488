// typeText's text against any keyboard map the server might report (and any borrowed-keycode
// list another process might have left on the root window), typed into a model of the server and
// of an application that translates its keys as late as it may: only when it is asked to settle,
// or at the end. What arrives must be what was typed whenever typing says it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"
#include "text_input.h"
#include "x11_key_poster.h"

using namespace quillet;
using namespace quillet::x11;

namespace {

void Check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

constexpr xcb_keysym_t kPool[] = {
    'a',    'b',    'z',        'A',        'Q',        '1',        ' ',        '!',    0xE9,       0xDF,
    0xFF0D, 0xFF09, 0x01000436, 0x01000416, 0x010065E5, 0x0100672C, 0x0101F600, 0xFFE1, 0x01000000,
};

class ModelServer : public KeySink {
public:
    explicit ModelServer(KeymapData data) : map(std::move(data)) {}

    void remap(const Keymap::Borrowed & b) override {
        Check(b.keysyms.size() == size_t(map.keysymsPerKeycode) && b.code >= map.minKeycode);
        const size_t at = size_t(b.code - map.minKeycode) * b.keysyms.size();
        Check(at + b.keysyms.size() <= map.keysyms.size());
        std::copy(b.keysyms.begin(), b.keysyms.end(), map.keysyms.begin() + ptrdiff_t(at));
    }

    void tap(xcb_keycode_t code, xcb_keycode_t shiftKey) override {
        Check(code >= map.minKeycode &&
              size_t(code - map.minKeycode) * size_t(map.keysymsPerKeycode) < map.keysyms.size());
        Check(shiftKey == 0 || shiftKey == map.modifierKeys[0]);
        unread.push_back({code, shiftKey != 0});
    }

    bool settle() override {
        readAll();
        return answers;
    }

    // The application reads its keys, with the map as it is now.
    void readAll() {
        for (auto [code, shift] : unread) {
            const xcb_keysym_t * row = &map.keysyms[size_t(code - map.minKeycode) * size_t(map.keysymsPerKeycode)];
            const xcb_keysym_t second = map.keysymsPerKeycode > 1 ? row[1] : 0;
            received.push_back(shift && second ? second : row[0]);
        }
        unread.clear();
    }

    KeymapData map;
    bool answers = true;
    std::vector<std::pair<xcb_keycode_t, bool>> unread;
    std::vector<xcb_keysym_t> received;
};

class ModelPoster : public KeyPoster {
public:
    ModelPoster(Keymap & keymap, ModelServer & server) : keymap_(keymap), server_(server) {}
    uint64_t shortcutModifier() const override { return 0; }
    bool post(const KeyEvent & event) override {
        if (event.text.empty() || !event.down) {
            return true;
        }
        return typeUnits(keymap_, event.text, server_);
    }

private:
    Keymap & keymap_;
    ModelServer & server_;
};

KeymapData AnyKeymap(FuzzedDataProvider & in) {
    KeymapData data;
    data.minKeycode = in.ConsumeIntegralInRange<xcb_keycode_t>(8, 255);
    data.keysymsPerKeycode = in.ConsumeIntegralInRange(1, 7);
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 256 - data.minKeycode);
    for (size_t k = 0; k < count; k++) {
        const uint8_t kind = in.ConsumeIntegral<uint8_t>();
        for (int level = 0; level < data.keysymsPerKeycode; level++) {
            xcb_keysym_t sym = 0;
            if (kind % 4 == 1 && level < 2) {
                sym = xcb_keysym_t((level ? 'A' : 'a') + k % 26);
            }
            if (kind % 4 == 2) {
                sym = kPool[(kind / 4 + size_t(level)) % std::size(kPool)];
            }
            if (kind % 4 == 3 && level == 0) {
                sym = in.ConsumeIntegral<uint32_t>();
            }
            data.keysyms.push_back(sym);
        }
    }
    data.modifierKeys.assign(8, 0);
    for (xcb_keycode_t & code : data.modifierKeys) {
        if (in.ConsumeBool()) {
            code = in.ConsumeIntegral<xcb_keycode_t>();
        }
    }
    data.borrowedList = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24));
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FuzzedDataProvider in(data, size);
    ModelServer server(AnyKeymap(in));
    server.answers = in.ConsumeIntegralInRange(0, 15) != 0;
    // The keymap is read again now and then, as after another client's change.
    const int reloadEvery = in.ConsumeIntegralInRange(0, 4);
    Keymap keymap;
    if (!keymap.load(server.map)) {
        return 0;
    }
    ModelPoster poster(keymap, server);

    const std::u16string text = holvarn::utf8ToUtf16(in.ConsumeRemainingBytesAsString());
    std::vector<xcb_keysym_t> expected;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (xcb_keysym_t keysym = keysymOfCodepoint(cp)) {
            expected.push_back(keysym);
        }
    }

    bool typed = true;
    // Several calls, as the shell makes them, each in the plug-in's chunks.
    size_t at = 0;
    for (int call = 0; at < text.size(); call++) {
        size_t n = std::min<size_t>(text.size() - at, 97 + size_t(call) * 61);
        // Each call's text is a whole string: no call ends in the first half of a pair.
        if (at + n < text.size() && text[at + n - 1] >= 0xD800 && text[at + n - 1] <= 0xDBFF) {
            n++;
        }
        typed = TypeText(poster, std::u16string_view(text).substr(at, n)) && typed;
        at += n;
        if (reloadEvery && call % reloadEvery == 0) {
            Check(keymap.load(server.map));
        }
    }
    server.readAll();

    // What arrived is in the order typed, and all of it when typing said so.
    size_t j = 0;
    for (xcb_keysym_t got : server.received) {
        while (j < expected.size() && expected[j] != got) {
            j++;
        }
        Check(j < expected.size());
        j++;
    }
    if (typed) {
        Check(server.received == expected);
    }
    return 0;
}
