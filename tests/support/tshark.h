// Reading our pcap captures back with tshark, Wireshark's command-line
// decoder, as a real client of the files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace simtest {

inline bool HaveTshark()
{
    return std::system("command -v tshark > /dev/null 2>&1") == 0;
}

// What `command` writes to its standard output.
inline std::string RunCommand(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) {
        output += buffer;
    }
    return output;
}

}  // namespace simtest
