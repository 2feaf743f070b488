#include "channel.h"

#include <unistd.h>

namespace holvarn {

OutputChannel::OutputChannel(Writer write) : write_(std::move(write)) {}

void OutputChannel::emit(const Json & message) {
    const auto text = serialise(message);
    if (!text) {
        return;
    }
    outQueue_.sync([&] {
        write_(*text);
        write_("\n");
    });
}

void warn(const std::string & text) {
    writeAll(STDERR_FILENO, "[observer] " + text + "\n");
}

}  // namespace holvarn
