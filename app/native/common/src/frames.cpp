#include "frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace holvarn {

namespace {

size_t readFd(void * ctx, void * dst, size_t n) {
    const int fd = int(reinterpret_cast<intptr_t>(ctx));
    for (;;) {
        const ssize_t r = ::read(fd, dst, n);
        if (r >= 0) {
            return size_t(r);
        }
        if (errno != EINTR) {
            return 0;  // a broken input stream ends the service like its end
        }
    }
}

}  // namespace

ByteSource fdSource(int fd) {
    return ByteSource{readFd, reinterpret_cast<void *>(intptr_t(fd))};
}

bool readExact(ByteSource src, void * dst, size_t n, size_t * arrived) {
    auto * p = static_cast<char *>(dst);
    while (n > 0) {
        const size_t got = src.read(src.ctx, p, n);
        if (got == 0) {
            return false;
        }
        p += got;
        n -= got;
        if (arrived) {
            *arrived += got;
        }
    }
    return true;
}

FrameRead readFrame(ByteSource src, uint32_t maxLength, std::string & payload, uint32_t & length, size_t * arrived) {
    unsigned char prefix[4];
    if (!readExact(src, prefix, 4, arrived)) {
        return FrameRead::end;
    }
    length = readLeU32(prefix);
    if (length < 1 || length > maxLength) {
        return FrameRead::badLength;
    }
    payload.resize(length);
    return readExact(src, payload.data(), length, arrived) ? FrameRead::ok : FrameRead::end;
}

void FrameCutter::feed(const char * data, size_t size, const std::function<void(std::string_view)> & onFrame) {
    buffer_.append(data, size);
    size_t at = 0;
    while (buffer_.size() - at >= 4) {
        const uint32_t n = readLeU32(reinterpret_cast<const unsigned char *>(buffer_.data() + at));
        if (n == 0 || n > maxLength_) {
            buffer_.clear();
            return;
        }
        if (buffer_.size() - at < size_t(n) + 4) {
            break;
        }
        // Copied out first: handling the frame must not see the buffer change under it.
        const std::string payload = buffer_.substr(at + 4, n);
        at += size_t(n) + 4;
        onFrame(payload);
    }
    buffer_.erase(0, at);
}

}  // namespace holvarn
