#include "channel.h"

#include <unistd.h>

namespace holvarn {

OutputChannel::OutputChannel(Writer write) : write_(std::move(write)) {}

void OutputChannel::emit(const Json& message) {
    const auto text = serialise(message);
    if (!text)
        return;
    outQueue_.sync([&] {
        write_(*text);
        write_("\n");
    });
}

void warn(const std::string& text) { writeAll(STDERR_FILENO, "[observer] " + text + "\n"); }

void FrameReader::feed(const char* data, size_t size, const std::function<void(std::string_view)>& onFrame) {
    buffer_.append(data, size);
    size_t at = 0;
    while (buffer_.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at);
        const uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (n == 0 || n > kMaxFrameLength) {
            buffer_.clear();
            return;
        }
        if (buffer_.size() - at < size_t(n) + 4)
            break;
        // Copied out first: handling the frame must not see the buffer change under it.
        const std::string payload = buffer_.substr(at + 4, n);
        at += size_t(n) + 4;
        onFrame(payload);
    }
    buffer_.erase(0, at);
}

}  // namespace holvarn
