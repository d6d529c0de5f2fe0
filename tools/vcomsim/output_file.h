// A file the run writes when it ends, or as it goes (the bus capture),
// opened before the run starts, so that a place it cannot be written is
// reported at once rather than after minutes of simulation.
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
    // Writes the bytes and closes the file; false, with Error(), on failure.
    bool WriteAndClose(std::span<const unsigned char> bytes);
    // Writes the bytes through to the file and keeps it open; false, with
    // Error(), on failure.
    bool Append(std::span<const unsigned char> bytes);

private:
    std::string path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::string error_;
};

}  // namespace vcomsim
