// vcomsim: boots a simulated machine with the drivers and runs one command on
// it. `vcomsim --help` lists the commands, `vcomsim COMMAND --help` explains
// one; exit_codes.h says what the exit status means.
#include "command_line.h"
#include "demo_command.h"
#include "exit_codes.h"
#include "machine_config.h"
#include "plug_command.h"
#include "probe_command.h"
#include "serve_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using namespace vcomsim;

// The configuration the command line names, or the built-in one; a bad file
// ends the run here.
bool LoadConfiguration(const CommandLine& line, MachineConfig& config)
{
    if (line.configPath.empty()) {
        config = DefaultConfig();
        return true;
    }
    try {
        config = LoadConfig(line.configPath);
        return true;
    } catch (const ConfigError& error) {
        std::fprintf(stderr, "vcomsim: configuration %s: %s\n", line.configPath.c_str(), error.what());
        return false;
    }
}

int Run(const CommandLine& line)
{
    if (line.command == "demo") {
        return RunDemo(line.machine);
    }
    SessionOptions session;
    if (!LoadConfiguration(line, session.config)) {
        return kExitBadConfiguration;
    }
    if (line.command == "config") {
        std::fputs(ConfigToJson(session.config).c_str(), stdout);
        return kExitSuccess;
    }
    session.machine = line.machine;
    session.machine.processors = session.config.processors;
    session.trace = line.trace;
    if (!line.trace.device.empty() && FindDevice(session.config, line.trace.device) == nullptr) {
        std::fprintf(stderr, "vcomsim: --trace-device: the configuration has no device named '%s'\n",
                     line.trace.device.c_str());
        return kExitUsage;
    }
    session.capturePath = line.capturePath;
    session.command = line.command;
    session.json = line.json;
    if (line.command == "serve") {
        return RunServe(session, ServeSettings{line.quiet});
    }
    return line.command == "plug" ? RunPlug(session) : RunProbe(session, line.transfer);
}

// Standard output is the command's product (`vcomsim config > my.json`): a
// write that failed, such as to a full disk, fails the run even when the
// command itself went through.
int CheckOutputWritten(int status)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return status;
    }
    std::fprintf(stderr, "vcomsim: cannot write the output: %s\n",
                 errno != 0 ? std::strerror(errno) : "the write failed");
    return status == kExitSuccess ? kExitRunFailed : status;
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLine line;
    const int parsed = ParseCommandLine(argc, argv, line);
    if (parsed >= 0) {
        return CheckOutputWritten(parsed);
    }
    return CheckOutputWritten(Run(line));
}
