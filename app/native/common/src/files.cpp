#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fd_write.h"

namespace holvarn {

namespace {

// Writes are gathered up to this size: the quantizer writes a model in small pieces.
constexpr size_t kBufferBytes = size_t(1) << 20;

}  // namespace

AtomicFile::~AtomicFile() {
    discard();
}

bool AtomicFile::open(const std::string & path) {
    discard();
    path_ = path;
    err_ = 0;
    notRegular_ = false;
    bytes_ = 0;
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0;
    if (exists && !S_ISREG(target.st_mode)) {
        notRegular_ = true;
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        err_ = EISDIR;
        return false;
    }
    std::string temp = dir + (slash == std::string::npos ? "/." : ".") + name + ".XXXXXX";
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) {
        err_ = errno;
        return false;
    }
    temp_ = std::move(temp);
    // The permissions a newly created file would get, or those of the file being replaced.
    mode_t mode;
    if (exists) {
        mode = target.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // A mode that cannot be set leaves the temporary file's own (owner only): not a reason to fail.
    (void) ::fchmod(fd_, mode);
    return true;
}

void AtomicFile::fail() {
    if (err_ == 0) {
        err_ = errno != 0 ? errno : EIO;
    }
}

bool AtomicFile::flush() {
    if (buffer_.empty()) {
        return true;
    }
    errno = 0;
    const bool ok = writeAll(fd_, buffer_);
    buffer_.clear();
    if (!ok) {
        fail();
    }
    return ok;
}

void AtomicFile::write(std::string_view bytes) {
    bytes_ += bytes.size();
    if (fd_ < 0 || err_ != 0 || bytes.empty()) {
        return;
    }
    if (buffer_.size() + bytes.size() > kBufferBytes && !flush()) {
        return;
    }
    if (bytes.size() >= kBufferBytes) {
        errno = 0;
        if (!writeAll(fd_, bytes)) {
            fail();
        }
        return;
    }
    if (buffer_.capacity() < kBufferBytes) {
        buffer_.reserve(kBufferBytes);
    }
    buffer_.append(bytes);
}

bool AtomicFile::commit() {
    if (fd_ < 0) {
        if (err_ == 0) {
            err_ = EBADF;
        }
        return false;
    }
    if (err_ == 0) {
        flush();
    }
    if (err_ == 0 && ::fsync(fd_) != 0) {
        fail();
    }
    if (::close(fd_) != 0) {
        fail();
    }
    fd_ = -1;
    if (err_ == 0 && std::rename(temp_.c_str(), path_.c_str()) != 0) {
        fail();
    }
    if (err_ != 0) {
        discard();
        return false;
    }
    temp_.clear();
    return true;
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    buffer_.clear();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace holvarn
