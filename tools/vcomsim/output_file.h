// A file the run writes (the bus capture, as records come), opened before the
// run starts, so that a place it cannot be written is reported at once rather
// than after minutes of simulation.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>

namespace vcomsim {

class OutputFile {
public:
    // Creates (or empties) the file; Error() says why it could not.
    explicit OutputFile(const std::string& path);

    const std::string& Path() const { return path_; }
    // Why the file cannot be written, or empty.
    const std::string& Error() const { return error_; }
    // Appends the bytes; after a failure nothing more is written, and
    // Close() reports it.
    void Write(std::span<const unsigned char> bytes);
    // Hands what the library still buffers to the file, so a reader of a
    // file still being written (tshark on a live capture) sees it.
    void Flush();
    // Closes the file; false, with Error(), when a write or the close failed.
    bool Close();

private:
    std::string path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::string error_;
};

}  // namespace vcomsim
