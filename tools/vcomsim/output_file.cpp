/*
 * Wraps a stdio file so that the first failure of the open, a write, a flush or the close is kept
 * as text. After that, writes and flushes do nothing. Close reports whether anything failed. If
 * Close is never called, the unique_ptr's deleter closes the file with fclose.
 */
#include "output_file.h"

#include <cerrno>
#include <cstring>

namespace vcomsim {

OutputFile::OutputFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb"), std::fclose)
{
    if (!file_) {
        error_ = std::strerror(errno);
    }
}

void OutputFile::Write(std::span<const unsigned char> bytes)
{
    if (!file_ || !error_.empty()) {
        return;
    }
    // errno is cleared first, so a zero after a short write means the library gave no reason, and
    // the generic text is used.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
        error_ = errno != 0 ? std::strerror(errno) : "the write failed";
    }
}

void OutputFile::Flush()
{
    if (!file_ || !error_.empty()) {
        return;
    }
    errno = 0;
    if (std::fflush(file_.get()) != 0) {
        error_ = errno != 0 ? std::strerror(errno) : "the write failed";
    }
}

bool OutputFile::Close()
{
    if (!file_) {
        return false;
    }
    errno = 0;
    // The close flushes what the library still buffers: a full disk shows here.
    const bool closed = std::fclose(file_.release()) == 0;
    if (!closed && error_.empty()) {
        error_ = errno != 0 ? std::strerror(errno) : "the write failed";
    }
    return error_.empty();
}

}  // namespace vcomsim
