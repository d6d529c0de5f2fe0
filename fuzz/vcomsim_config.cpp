// vcomsim's configuration parser on any text: it either refuses the text
// with a ConfigError (any other exception escapes and is a crash) or accepts
// it, and then the configuration it prints reads back to the same print.
#include "machine_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    vcomsim::MachineConfig config;
    try {
        config = vcomsim::ParseConfig(text);
    } catch (const vcomsim::ConfigError&) {
        return 0;
    }
    const std::string printed = vcomsim::ConfigToJson(config);
    std::string again;
    try {
        again = vcomsim::ConfigToJson(vcomsim::ParseConfig(printed));
    } catch (const vcomsim::ConfigError& error) {
        std::fprintf(stderr, "the printed configuration is refused: %s\n%s\n", error.what(), printed.c_str());
        std::abort();
    }
    if (again != printed) {
        std::fprintf(stderr, "the configuration does not read back to itself:\n%s\n---\n%s\n", printed.c_str(),
                     again.c_str());
        std::abort();
    }
    return 0;
}
