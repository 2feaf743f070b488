#pragma once

// A file replaced whole or not at all: its bytes go to a temporary file beside it, which is synced
// and renamed over it only once everything was written; on any failure the temporary file is removed
// and whatever was at the path stays as it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace holvarn {

class AtomicFile {
public:
    AtomicFile() = default;
    // A file opened and not committed is discarded.
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile & operator=(const AtomicFile &) = delete;

    // Creates the temporary file (".NAME.XXXXXX" in the target's folder) with the permissions of the
    // file it will replace, or those a new file gets. False when the path names something other than a
    // regular file (notRegular()), has no file name, or no file can be made there (error()).
    bool open(const std::string & path);
    // Appends, through a buffer; after the first failure nothing more is written.
    void write(std::string_view bytes);
    // Writes out the buffer, syncs, closes and renames over the target. False, with the temporary
    // file removed, when anything failed since open.
    bool commit();
    // Removes the temporary file.
    void discard();

    // Empty when no temporary file exists.
    const std::string & tempPath() const { return temp_; }
    // Every byte handed to write, written or not.
    uint64_t bytesWritten() const { return bytes_; }
    // errno of the first failure; 0 when none.
    int error() const { return err_; }
    bool notRegular() const { return notRegular_; }

private:
    bool flush();
    void fail();

    std::string path_;
    std::string temp_;
    std::string buffer_;
    int fd_ = -1;
    int err_ = 0;
    bool notRegular_ = false;
    uint64_t bytes_ = 0;
};

}  // namespace holvarn
