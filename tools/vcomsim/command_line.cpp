/*
 * Parses vcomsim's command line into a CommandLine and builds every help text. kCommands is the
 * single table of subcommands: each entry's option mask decides which entries of kOptionNames the
 * command accepts and which help sections CommandHelpText appends. ParseCommandLine first handles
 * the top-level flags and `help`, then finds the command, takes VCOMSIM_SEED when the command
 * accepts --seed, and applies the options left to right, so a later value replaces an earlier one.
 * It returns an exit status when the process should stop at once, and -1 when the command should
 * run.
 */
#include "command_line.h"

#include "exit_codes.h"
#include "machine_config.h"
#include "man_page.h"
#include "report_json.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vcomsim {
namespace {

// One bit per option, so the set of options a command accepts fits in one unsigned mask, and
// ApplyOption switches on a single bit.
enum Option : unsigned {
    kSeed = 1u << 0,
    kPreempt = 1u << 1,
    kRealtime = 1u << 2,
    kConfig = 1u << 3,
    kTrace = 1u << 4,
    kCapture = 1u << 5,
    kBytes = 1u << 6,
    kIoSize = 1u << 7,
    kTraceFile = 1u << 8,
    kTraceDevice = 1u << 9,
    kTraceKind = 1u << 10,
    kTraceJson = 1u << 11,
    kQuiet = 1u << 12,
    kJson = 1u << 13,
};

// Groups that CommandHelpText tests as a whole to choose help sections.
constexpr unsigned kMachineOptions = kSeed | kPreempt | kRealtime;
constexpr unsigned kBusOptions = kConfig | kTrace | kCapture | kTraceFile | kTraceDevice | kTraceKind | kTraceJson;
// Enough for a long run, small enough that the two buffers of the transfer fit in memory.
constexpr std::uint32_t kMaximumTransferBytes = 256u << 20;
// 16u << 20 is 16 MiB (16777216 bytes); the transfer limit above is 256 MiB (268435456 bytes).
constexpr std::uint32_t kMaximumIoSize = 16u << 20;

constexpr const char* kExitStatusHelp =
    "exit status: 0 done; 1 the simulated machine stopped (the verifier's report,\n"
    "with the seed, is on standard error); 2 bad command line; 3 bad configuration\n"
    "file; 4 the run failed (a device did not start, a request failed, data came\n"
    "back wrong, a file or standard output could not be written)\n";

constexpr const char* kMachineOptionsHelp =
    "  --seed N          seed of the scheduler (default: VCOMSIM_SEED, or 1)\n"
    "  --preempt RATE    probability of preemption at each switch point, 0 to 1\n"
    "                    (default 0: control changes hands only when a thread waits)\n"
    "  --realtime        run on the wall clock instead of virtual time\n"
    "  --help            this text\n";

constexpr const char* kBusOptionsHelp =
    "  --config FILE     the machine and its devices (`vcomsim config --help`);\n"
    "                    default: one loopback device on port 1\n"
    "  --trace           trace on standard error every request the I/O manager\n"
    "                    passes (IRP: dispatch, the dispatch routine's return,\n"
    "                    completion, cancel, with processor, IRQL and thread) and\n"
    "                    every URB and hub request on the bus, with its time; the\n"
    "                    request number (#n) is the same in both, without gaps.\n"
    "                    The stacks are the same traced or not\n"
    "  --trace-file FILE the trace into FILE instead (implies --trace)\n"
    "  --trace-device NAME  only the requests of the configured device NAME\n"
    "  --trace-kind KIND only IRPs (irp) or only the bus (bus)\n"
    "  --trace-json      the trace as JSON, one object a line\n"
    "  --capture FILE    write the bus capture as a pcap file (USBPcap link type),\n"
    "                    beginning with each device's enumeration; Wireshark opens it\n";

// usage and description are printed verbatim; options both gates which options parsing accepts and
// selects the help sections that follow the description.
struct Command {
    const char* name;
    unsigned options;
    const char* usage;
    const char* description;
};

constexpr Command kCommands[] = {
    {"probe", kMachineOptions | kBusOptions | kBytes | kIoSize | kJson,
     "vcomsim probe [--config FILE] [--bytes N] [--io-size N] [--json] [--trace...] [--capture FILE]\n"
     "                     [--seed N] [--preempt RATE] [--realtime]",
     "Plugs the configured devices and shows, for each, what an application sees\n"
     "through zevusbdv's own device I/O controls: the configuration descriptor set\n"
     "(IOCTL_ZEVUSB_GET_CONFIG_DESCRIPTOR) decoded the way `lsusb -v` prints it, and\n"
     "every pipe (\"\\PIPE00\", ...) with its endpoint, type, packet and transfer size\n"
     "(IOCTL_ZEVUSB_GET_PIPE_INFO, IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE) and the segment\n"
     "size its registry values give it. Through each loopback device it then writes\n"
     "N bytes to the bulk OUT pipe while reading them back from the bulk IN pipe (one\n"
     "overlapped write and one overlapped read pending together), compares them, and\n"
     "reports the bytes, the time they took and the throughput, with the number and\n"
     "size of the URBs on the bus. Through each isochronous pipe of a device that\n"
     "does not echo, it reads or writes four packets and shows each packet's length\n"
     "and USBD status from the completed URB. The time is the simulation's clock, which the bus\n"
     "timing model advances as a real bus of the configured speed would (with\n"
     "--realtime, the wall clock). Last, the devices are unplugged.\n"
     "\n"
     "  --bytes N         bytes to loop through each loopback device (default 65536)\n"
     "  --io-size N       bytes per WriteFile and ReadFile (default 4096); reads are\n"
     "                    whole packets, since a packet larger than the room left in\n"
     "                    a read would overrun it\n"},
    {"plug", kMachineOptions | kBusOptions | kJson,
     "vcomsim plug [--config FILE] [--json] [--trace...] [--capture FILE] [--seed N] [--preempt RATE]\n"
     "                    [--realtime]",
     "Plugs the configured devices one after the other; the Plug and Play manager\n"
     "installs and starts their drivers. An application finds each zevusbdv device\n"
     "interface, opens every pipe by name (\"\\PIPE00\", \"\\PIPE01\", ...) and closes\n"
     "it. Then the devices are unplugged and their stacks removed.\n"
     "\n"},
    {"serve", kSeed | kPreempt | kBusOptions | kQuiet,
     "vcomsim serve [--config FILE] [--quiet] [--trace...] [--capture FILE] [--seed N] [--preempt RATE]",
     "Boots the machine in real time, plugs the configured devices and serves each\n"
     "COM port (a device with the upper filter zevvcom and a \"serve\" key) to\n"
     "programs on this computer, opening it through the serial API as a Windows\n"
     "program would (CreateFile(\"\\\\.\\COM5\"), SetCommState, WaitCommEvent,\n"
     "overlapped ReadFile and WriteFile):\n"
     "\n"
     "  rfc2217   an RFC 2217 server on 127.0.0.1 (another address only when the\n"
     "            configuration names one: the protocol has no authentication);\n"
     "            one client at a time, a second is told the port is in use. When a\n"
     "            client leaves, the port's settings and lines go back to what they\n"
     "            were. `python3 -m serial.tools.miniterm rfc2217://127.0.0.1:PORT`\n"
     "  pty       a pseudo-terminal behind a symbolic link at the configured path,\n"
     "            for picocom, minicom, screen or pyserial. Its speed, stop bits and\n"
     "            flow control (CRTSCTS, IXON, IXOFF) are applied to the port when a\n"
     "            program changes them; Linux keeps a pty's characters at 8 bits\n"
     "            without parity, so those two cannot be set this way. A pty has no\n"
     "            modem lines: DTR, RTS, CTS, DSR and DCD are not reachable through it\n"
     "\n"
     "So that a client streaming both ways gets the bus's full rate, a served port\n"
     "has, unless its \"registry\" names them, TxAsync 1 (writes complete once in\n"
     "the port's transmit ring), RxReqSize 4096 and a 4096-byte segment size on its\n"
     "receive endpoint (EP2_SegmentSize on a converter): receive transfers of 4 KiB\n"
     "in one URB, ended by the converter's latency timer (`config --help`).\n"
     "\n"
     "Runs until SIGINT (Ctrl-C) or SIGTERM, then closes every handle, unplugs the\n"
     "devices and runs the verifier's shutdown checks. On a terminal a status line per\n"
     "port shows the bytes each way, the settings, the lines and the clients, and\n"
     "when the simulation falls behind the wall clock.\n"
     "\n"
     "  --quiet           no status line\n"},
    {"config", kConfig | kJson,
     "vcomsim config [--config FILE] [--json]",
     "Checks the configuration file and prints it with every default filled in, or,\n"
     "without --config, prints the built-in configuration: a start for a file of\n"
     "your own.\n"
     "\n"},
    {"demo", kMachineOptions,
     "vcomsim demo [--seed N] [--preempt RATE] [--realtime]",
     "Runs a short scenario on the simulated kernel alone: a periodic timer with its\n"
     "DPC, a work item and two threads sharing a spin lock, each event with its time.\n"
     "\n"},
};

// Exact, case-sensitive match; the pointer refers into the static table, so it stays valid for the
// life of the program.
const Command* FindCommand(const std::string& name)
{
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

std::string OverviewText()
{
    return std::string(
                 "usage: vcomsim COMMAND [options]\n"
                 "\n"
                 "Boots a simulated Windows 2000 machine with a USB host controller, plugs the\n"
                 "devices of a configuration (built in, or --config FILE) and runs zevusbdv on\n"
                 "them.\n"
                 "\n"
                 "commands:\n"
                 "  probe    what an application sees of each device through zevusbdv's IOCTLs\n"
                 "           (configuration descriptor, pipe table), then a bulk loopback\n"
                 "           transfer with its bytes and throughput\n"
                 "  plug     plug each device, open every pipe by name, unplug\n"
                 "  serve    serve each configured COM port in real time: an RFC 2217 server\n"
                 "           and a pty bridge, until Ctrl-C\n"
                 "  config   check a configuration file and print it in full, or print the\n"
                 "           built-in configuration\n"
                 "  demo     a short scenario on the simulated kernel alone\n"
                 "  help     `vcomsim help COMMAND` explains a command and its options\n"
                 "\n"
                 "  --version         the version of vcomsim\n"
                 "\n") +
           kExitStatusHelp;
}

void PrintOverview(FILE* out)
{
    std::fputs(OverviewText().c_str(), out);
}

// Sections follow the masks: bus help needs every bus bit (probe, plug, serve); the JSON keys also
// need kJson (probe, plug); --realtime brings the full machine list (probe, plug, demo), while
// serve, which has --seed and --preempt without --realtime, gets the shorter list; config, with no
// machine bit, gets its own list and then the schema.
std::string CommandHelpText(const Command& command)
{
    std::string text = std::string("usage: ") + command.usage + "\n\n" + command.description;
    if ((command.options & kBusOptions) == kBusOptions) {
        text += kBusOptionsHelp;
    }
    if ((command.options & (kJson | kBusOptions)) == (kJson | kBusOptions)) {
        text += JsonKeysHelp();
    }
    if ((command.options & kRealtime) != 0) {
        text += kMachineOptionsHelp;
    } else if ((command.options & kMachineOptions) != 0) {
        text += "  --seed N          seed of the scheduler (default: VCOMSIM_SEED, or 1)\n"
                "  --preempt RATE    probability of preemption at each switch point, 0 to 1\n"
                "  --help            this text\n";
    } else {
        text += "  --config FILE     the configuration file to check\n"
                "  --json            accepted for symmetry with probe and plug: the\n"
                "                    configuration is printed as JSON either way\n"
                "  --help            this text\n";
    }
    if (std::strcmp(command.name, "config") == 0) {
        text += std::string("\n") + ConfigSchemaHelp();
    }
    return text + "\n" + kExitStatusHelp;
}

void PrintCommandHelp(const Command& command)
{
    std::fputs(CommandHelpText(command).c_str(), stdout);
}

int UsageError(const std::string& command, const std::string& message)
{
    std::fprintf(stderr, "vcomsim: %s\n", message.c_str());
    // With a command the hint reads "Try 'vcomsim probe --help'."; the temporary string lives
    // until fprintf returns.
    std::fprintf(stderr, "Try 'vcomsim %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
    return kExitUsage;
}

// Decimal, or hexadecimal after "0x" or "0X"; all of the text must be consumed and the value must
// lie within [minimum, maximum]. "0X1f" gives 31, while "0x" alone is read as decimal, stops at
// 'x' and is refused, as are "", "-1", "+5" and anything that overflows.
std::optional<unsigned long long> ParseUnsigned(const std::string& text, unsigned long long minimum,
                                                unsigned long long maximum)
{
    unsigned long long value = 0;
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, base);
    if (first == last || error != std::errc() || end != last || value < minimum || value > maximum) {
        return std::nullopt;
    }
    return value;
}

// The whole text must parse; the negated range test also refuses NaN, since every comparison with
// NaN is false, so "nan" and "inf" fail while "0.25" and "1e-3" pass.
std::optional<double> ParseRate(const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

struct OptionName {
    const char* name;
    Option option;
    bool takesValue;
};

// Each option's name, its bit and whether it takes a value; every name appears once.
constexpr OptionName kOptionNames[] = {
    {"--seed", kSeed, true},       {"--preempt", kPreempt, true}, {"--realtime", kRealtime, false},
    {"--config", kConfig, true},   {"--trace", kTrace, false},    {"--capture", kCapture, true},
    {"--bytes", kBytes, true},     {"--io-size", kIoSize, true},  {"--trace-file", kTraceFile, true},
    {"--trace-device", kTraceDevice, true}, {"--trace-kind", kTraceKind, true}, {"--trace-json", kTraceJson, false},
    {"--quiet", kQuiet, false},    {"--json", kJson, false},
};

// Stores one option's value; an error message, or empty.
std::string ApplyOption(Option option, const std::string& value, CommandLine& line)
{
    switch (option) {
    case kSeed:
        // ~0ull admits the whole unsigned 64-bit range.
        if (auto seed = ParseUnsigned(value, 0, ~0ull)) {
            line.machine.seed = *seed;
            return "";
        }
        return "--seed takes an unsigned integer, not '" + value + "'";
    case kPreempt:
        if (auto rate = ParseRate(value)) {
            line.machine.preemptionRate = *rate;
            return "";
        }
        return "--preempt takes a probability from 0 to 1, not '" + value + "'";
    case kBytes:
        // 1 to 268435456 fits in 32 bits, so the cast loses nothing.
        if (auto bytes = ParseUnsigned(value, 1, kMaximumTransferBytes)) {
            line.transfer.bytes = static_cast<std::uint32_t>(*bytes);
            return "";
        }
        return "--bytes takes an integer from 1 to " + std::to_string(kMaximumTransferBytes) + ", not '" + value + "'";
    case kIoSize:
        if (auto size = ParseUnsigned(value, 1, kMaximumIoSize)) {
            line.transfer.ioSize = static_cast<std::uint32_t>(*size);
            return "";
        }
        return "--io-size takes an integer from 1 to " + std::to_string(kMaximumIoSize) + ", not '" + value + "'";
    case kConfig:
        // The path is stored even when empty, but the error returned then makes ParseCommandLine
        // stop before it is used.
        line.configPath = value;
        return value.empty() ? "--config takes a file name" : "";
    case kCapture:
        line.capturePath = value;
        return value.empty() ? "--capture takes a file name" : "";
    case kRealtime:
        line.machine.realTime = true;
        return "";
    case kTrace:
        line.trace.enabled = true;
        return "";
    // --trace-file, --trace-device, --trace-kind and --trace-json each switch tracing on, so none
    // of them needs --trace as well.
    case kTraceFile:
        line.trace.enabled = true;
        line.trace.file = value;
        return value.empty() ? "--trace-file takes a file name" : "";
    case kTraceDevice:
        line.trace.enabled = true;
        line.trace.device = value;
        return value.empty() ? "--trace-device takes a device name" : "";
    case kTraceKind:
        line.trace.enabled = true;
        // Each use sets both fields, so the last --trace-kind counts: "irp" gives irps true and
        // bus false; any other value leaves both false and returns an error.
        line.trace.irps = value == "irp";
        line.trace.bus = value == "bus";
        return value == "irp" || value == "bus" ? "" : "--trace-kind takes irp or bus, not '" + value + "'";
    case kTraceJson:
        line.trace.enabled = true;
        line.trace.json = true;
        return "";
    case kQuiet:
        line.quiet = true;
        return "";
    case kJson:
        line.json = true;
        return "";
    }
    return "";
}

// VCOMSIM_SEED replays a seed a failure printed; like --seed, a value that
// is not one is refused rather than read as 0.
std::string ApplySeedFromEnvironment(CommandLine& line)
{
    const char* text = std::getenv("VCOMSIM_SEED");
    // Unset or empty means the default seed of 1; this runs before the options, so a --seed on the
    // line replaces whatever was taken here.
    if (text == nullptr || *text == '\0') {
        line.machine.seed = 1;
        return "";
    }
    if (auto seed = ParseUnsigned(text, 0, ~0ull)) {
        line.machine.seed = *seed;
        return "";
    }
    return std::string("VCOMSIM_SEED takes an unsigned integer, not '") + text + "'";
}

}  // namespace

// The overview and, in table order, each command's help keyed by its name: the same texts the help
// commands print.
HelpTexts AllHelpTexts()
{
    HelpTexts texts;
    texts.overview = OverviewText();
    for (const Command& command : kCommands) {
        texts.commands.emplace_back(command.name, CommandHelpText(command));
    }
    return texts;
}

int ParseCommandLine(int argc, char** argv, CommandLine& line)
{
    // With no command at all the overview goes to standard error, because the run ends as a usage
    // error.
    if (argc < 2) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    std::string name = argv[1];
    // These flags are recognised only as the first argument; "vcomsim probe --version" is refused
    // as "'probe' has no option '--version'".
    if (name == "--help" || name == "-h") {
        PrintOverview(stdout);
        return kExitSuccess;
    }
    if (name == "--version") {
        std::printf("vcomsim %s\n", kVersion);
        return kExitSuccess;
    }
    if (name == "--man") {
        std::fputs(ManPage().c_str(), stdout);
        return kExitSuccess;
    }
    // Arguments after `help COMMAND` are ignored.
    if (name == "help") {
        if (argc < 3) {
            PrintOverview(stdout);
            return kExitSuccess;
        }
        const Command* command = FindCommand(argv[2]);
        if (command == nullptr) {
            return UsageError("", std::string("unknown command '") + argv[2] + "'");
        }
        PrintCommandHelp(*command);
        return kExitSuccess;
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        return UsageError("", "unknown command '" + name + "'");
    }
    line.command = name;
    // Only commands that accept --seed read VCOMSIM_SEED, so a malformed value does not stop
    // `config`.
    if ((command->options & kSeed) != 0) {
        if (const std::string error = ApplySeedFromEnvironment(line); !error.empty()) {
            return UsageError(name, error);
        }
    }
    for (int index = 2; index < argc; ++index) {
        std::string argument = argv[index];
        // --help anywhere among the options prints the command's help and ends with success; an
        // invalid option before it is reported first.
        if (argument == "--help" || argument == "-h") {
            PrintCommandHelp(*command);
            return kExitSuccess;
        }
        std::optional<std::string> inlineValue;
        // "--bytes=100" splits at the first '=' into "--bytes" and "100", so "--trace-file=a=b"
        // names the file "a=b"; "--config=" yields an empty value, which ApplyOption refuses.
        const std::size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument.erase(equals);
        }
        const OptionName* option = nullptr;
        for (const OptionName& candidate : kOptionNames) {
            // An option known to another command fails here with the same "has no option" message
            // as an unknown name.
            if (argument == candidate.name && (command->options & candidate.option) != 0) {
                option = &candidate;
            }
        }
        if (option == nullptr) {
            return UsageError(name, "'" + name + "' has no option '" + argument + "'");
        }
        std::string value;
        if (option->takesValue) {
            // A separate value is taken as it stands, even when it starts with "--": "--config
            // --json" names a file called "--json".
            if (!inlineValue && index + 1 >= argc) {
                return UsageError(name, argument + " needs a value");
            }
            value = inlineValue ? *inlineValue : argv[++index];
        } else if (inlineValue) {
            return UsageError(name, argument + " takes no value");
        }
        if (const std::string error = ApplyOption(option->option, value, line); !error.empty()) {
            return UsageError(name, error);
        }
    }
    // -1 means "run line.command"; every other return is the exit status for the process.
    return -1;
}

}  // namespace vcomsim
