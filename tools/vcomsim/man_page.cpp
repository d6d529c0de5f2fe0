/*
 * Turns the help texts the command line prints into a roff man page: a title header, name and
 * synopsis, the overview as DESCRIPTION, then one subsection per command. Each text goes through
 * Preformatted, so its line layout is kept and none of its characters are read as roff markup.
 */
#include "man_page.h"

#include "command_line.h"

#include <sstream>

namespace vcomsim {
namespace {

// Help text as roff: kept as laid out (.nf), with the characters roff would
// read as requests or escapes made literal.
std::string Preformatted(const std::string& text)
{
    std::ostringstream roff;
    roff << ".nf\n";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string escaped;
        for (char c : line) {
            // A backslash becomes \e, roff's printable backslash, and a hyphen becomes \-, so
            // option dashes print as minus signs. Other characters pass unchanged.
            escaped += c == '\\' ? std::string("\\e") : (c == '-' ? std::string("\\-") : std::string(1, c));
        }
        // A line that begins with a dot or an apostrophe would be read as a request. The
        // zero-width \& in front makes it text. Escaping never changes a leading dot or quote, so
        // testing the escaped line is enough.
        if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) {
            escaped.insert(0, "\\&");
        }
        roff << escaped << '\n';
    }
    roff << ".fi\n";
    return roff.str();
}

}  // namespace

std::string ManPage()
{
    const HelpTexts help = AllHelpTexts();
    std::ostringstream roff;
    roff << ".TH VCOMSIM 1 \"\" \"vcomsim " << kVersion << "\" \"User Commands\"\n"
         << ".SH NAME\n"
         << "vcomsim \\- run the zevusbdv driver on a simulated Windows 2000 machine with a USB bus\n"
         << ".SH SYNOPSIS\n"
         << ".B vcomsim\n"
         << ".I COMMAND\n"
         << "[options]\n"
         << ".SH DESCRIPTION\n"
         << Preformatted(help.overview) << ".SH COMMANDS\n";
    // The subsections follow the order in which help.commands holds the commands.
    for (const auto& [name, text] : help.commands) {
        roff << ".SS " << name << '\n' << Preformatted(text);
    }
    return roff.str();
}

}  // namespace vcomsim
