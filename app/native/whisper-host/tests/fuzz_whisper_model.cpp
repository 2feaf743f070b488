// The Whisper model check on arbitrary file contents: no crash, no read outside the file. whisper.cpp
// itself is not run: it loads only what the check passes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "whisper_model_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const int fd = memfd_create("model", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            break;
        }
        done += (size_t) n;
    }
    if (done == size) {
        holvarn::whisper_model_problem("/proc/self/fd/" + std::to_string(fd));
    }
    close(fd);
    return 0;
}
