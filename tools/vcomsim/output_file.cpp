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

bool OutputFile::WriteAndClose(std::span<const unsigned char> bytes)
{
    if (!file_) {
        return false;
    }
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size();
    // The close flushes what the library still buffers: a full disk shows here.
    const bool closed = std::fclose(file_.release()) == 0;
    if (!written || !closed) {
        error_ = errno != 0 ? std::strerror(errno) : "the write failed";
        return false;
    }
    return true;
}

bool OutputFile::Append(std::span<const unsigned char> bytes)
{
    if (!file_) {
        return false;
    }
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size() || std::fflush(file_.get()) != 0) {
        error_ = errno != 0 ? std::strerror(errno) : "the write failed";
        return false;
    }
    return true;
}

}  // namespace vcomsim
