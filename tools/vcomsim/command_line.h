// vcomsim's command line: the command, its options, and the help of each.
#pragma once

#include "loopback_transfer.h"
#include "request_trace.h"

#include "sim/machine.h"

#include <string>
#include <utility>
#include <vector>

namespace vcomsim {

struct CommandLine {
    std::string command;  // probe, plug, serve, config, demo
    sim::MachineOptions machine;
    std::string configPath;  // empty: the built-in configuration
    TraceSettings trace;
    std::string capturePath;
    TransferSettings transfer;
    bool quiet = false;  // serve: no status line
    bool json = false;   // probe, plug, config: the report as one JSON document
};

// The release number (version.cpp).
extern const char* const kVersion;

// Every help text vcomsim prints, for the man page made from them.
struct HelpTexts {
    std::string overview;
    std::vector<std::pair<std::string, std::string>> commands;  // name, help
};
HelpTexts AllHelpTexts();

// Fills `line`; returns -1 when the command is to run, or else the exit
// status to end with: 0 after printing help, kExitUsage after an error on
// standard error.
int ParseCommandLine(int argc, char** argv, CommandLine& line);

}  // namespace vcomsim
