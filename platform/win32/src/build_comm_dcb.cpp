// BuildCommDCB: the mode command's way of writing line settings, turned into
// a DCB. Two forms are understood, each optionally after "COMn:":
//
//   baud=9600 parity=N data=8 stop=1 [to=on] [xon=off] [odsr=off] [octs=off]
//                                   [dtr=on|off|hs] [rts=on|off|hs|tg] [idsr=off]
//   9600,n,8,1[,x|p]                the older positional form
//
// As with the mode command, two-digit rates are abbreviations (96 is 9600)
// and 110 baud means two stop bits unless the string says otherwise.
#include "kernel/irql.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/serial.h"

#include <cctype>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {
namespace {

// Carries the DCB being filled in and whether the string named its stop bits; BuildCommDCB needs
// that flag to decide whether 110 baud should switch to two stop bits.
struct Building {
    DCB dcb;
    bool stopBitsGiven = false;
};

std::string Lowered(std::string_view text)
{
    // The whole definition is lowered once, so every later comparison ("com", "baud", "n", "x" and
    // so on) matches regardless of the case the caller wrote.
    std::string lowered(text);
    for (char& c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered;
}

// Strips whitespace from both ends. An all-space input comes back empty, which BuildCommDCB
// rejects.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// Drops a leading "comN" or "comN:".
std::string_view WithoutPortName(std::string_view text)
{
    // Only "com" followed by at least one digit counts as a port name. "com1: 96,n,8,1" becomes
    // "96,n,8,1", while "com:" or "comx" are left as they are and then fail to parse.
    if (text.substr(0, 3) != "com" || text.size() < 4 || !std::isdigit(static_cast<unsigned char>(text[3]))) {
        return text;
    }
    std::size_t end = 3;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        ++end;
    }
    if (end < text.size() && text[end] == ':') {
        ++end;
    }
    return Trimmed(text.substr(end));
}

// Yields one part per separator plus a final one, keeping empty parts. "96,,8" gives {"96", "",
// "8"}, and empty text gives a single empty part, so the result is never empty.
std::vector<std::string_view> Split(std::string_view text, bool (*isSeparator)(char))
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t index = 0; index <= text.size(); ++index) {
        if (index == text.size() || isSeparator(text[index])) {
            parts.push_back(Trimmed(text.substr(start, index - start)));
            start = index + 1;
        }
    }
    return parts;
}

// from_chars must consume the whole text, so a sign, a space or a value too big for a DWORD fails,
// and so does zero.
bool ParseBaud(std::string_view text, DWORD* baud)
{
    DWORD value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return false;
    }
    struct Abbreviation {
        DWORD written;
        DWORD rate;
    };
    constexpr Abbreviation kAbbreviations[] = {{11, 110},   {15, 150},   {30, 300},   {60, 600},  {12, 1200},
                                               {24, 2400},  {48, 4800},  {96, 9600},  {19, 19200}};
    *baud = value;
    // The table is consulted only when exactly two digits were written. "96" becomes 9600 and "19"
    // becomes 19200, but "096" stays 96, as does an unlisted pair such as "50".
    for (const auto& abbreviation : kAbbreviations) {
        if (text.size() == 2 && value == abbreviation.written) {
            *baud = abbreviation.rate;
        }
    }
    return true;
}

bool ParseParity(std::string_view text, Building* building)
{
    constexpr std::string_view kLetters = "oems";  // after n, in parity order
    // "n" is handled apart because the remaining letters map by offset from ODDPARITY. For
    // example, "m" is index 2 in "oems" and gives ODDPARITY + 2.
    if (text == "n") {
        building->dcb.Parity = NOPARITY;
        return true;
    }
    const std::size_t index = text.size() == 1 ? kLetters.find(text[0]) : std::string_view::npos;
    if (index == std::string_view::npos) {
        return false;
    }
    building->dcb.Parity = static_cast<BYTE>(ODDPARITY + index);
    return true;
}

bool ParseDataBits(std::string_view text, Building* building)
{
    // Exactly one digit from 5 to 8, stored as its numeric value, so "8" gives ByteSize 8.
    if (text.size() != 1 || text[0] < '5' || text[0] > '8') {
        return false;
    }
    building->dcb.ByteSize = static_cast<BYTE>(text[0] - '0');
    return true;
}

bool ParseStopBits(std::string_view text, Building* building)
{
    if (text == "1") {
        building->dcb.StopBits = ONESTOPBIT;
    } else if (text == "1.5") {
        building->dcb.StopBits = ONE5STOPBITS;
    } else if (text == "2") {
        building->dcb.StopBits = TWOSTOPBITS;
    } else {
        return false;
    }
    // The flag is set only on success, and for either spelling of the stop bits, so an explicit
    // "stop=1" keeps one stop bit even at 110 baud.
    building->stopBitsGiven = true;
    return true;
}

// One of `words`, by its position.
bool ParseWord(std::string_view text, std::initializer_list<std::string_view> words, DWORD* position)
{
    // Reports the word's index in the list, so "hs" in {"off", "on", "hs"} gives 2. On no match,
    // *position is left as it was.
    DWORD index = 0;
    for (std::string_view word : words) {
        if (text == word) {
            *position = index;
            return true;
        }
        ++index;
    }
    return false;
}

bool ParseSwitch(std::string_view text, bool* on)
{
    DWORD position = 0;
    // Only "off" and "on" are accepted; anything else, such as "1" or "yes", fails the whole
    // definition.
    if (!ParseWord(text, {"off", "on"}, &position)) {
        return false;
    }
    *on = position == 1;
    return true;
}

using SwitchSetter = void (*)(DCB&, bool);

struct SwitchKeyword {
    std::string_view key;
    SwitchSetter set;
};

// A keyword that is listed here but has a bad value fails. ApplyKeyword then also tries the line
// modes, but no key here is "dtr" or "rts", so the definition still fails.
constexpr SwitchKeyword kSwitches[] = {
    // "to" is a time-out setting, which a DCB does not hold.
    {"to", [](DCB&, bool) {}},
    {"xon", [](DCB& dcb, bool on) { dcb.fOutX = dcb.fInX = on; }},
    {"odsr", [](DCB& dcb, bool on) { dcb.fOutxDsrFlow = on; }},
    {"octs", [](DCB& dcb, bool on) { dcb.fOutxCtsFlow = on; }},
    {"idsr", [](DCB& dcb, bool on) { dcb.fDsrSensitivity = on; }},
};

bool ApplySwitch(std::string_view key, std::string_view value, DCB* dcb)
{
    for (const auto& keyword : kSwitches) {
        bool on = false;
        if (keyword.key == key) {
            if (!ParseSwitch(value, &on)) {
                return false;
            }
            keyword.set(*dcb, on);
            return true;
        }
    }
    return false;
}

bool ApplyLineMode(std::string_view key, std::string_view value, DCB* dcb)
{
    DWORD mode = 0;
    // The word's index is stored directly as the control mode. This means the word lists must
    // follow the numbering of the DTR_CONTROL_ and RTS_CONTROL_ values: off 0, on 1, hs 2, tg 3.
    if (key == "dtr" && ParseWord(value, {"off", "on", "hs"}, &mode)) {
        dcb->fDtrControl = mode;
        return true;
    }
    if (key == "rts" && ParseWord(value, {"off", "on", "hs", "tg"}, &mode)) {
        dcb->fRtsControl = mode;
        return true;
    }
    return false;
}

bool ApplyKeyword(std::string_view key, std::string_view value, Building* building)
{
    if (key == "baud") {
        return ParseBaud(value, &building->dcb.BaudRate);
    }
    if (key == "parity") {
        return ParseParity(value, building);
    }
    if (key == "data") {
        return ParseDataBits(value, building);
    }
    if (key == "stop") {
        return ParseStopBits(value, building);
    }
    // Any key that no branch recognises makes ApplyKeyword return false, which rejects the entire
    // string.
    return ApplySwitch(key, value, &building->dcb) || ApplyLineMode(key, value, &building->dcb);
}

bool ParseKeywordForm(std::string_view text, Building* building)
{
    // Runs of whitespace produce empty tokens, which are skipped. Tokens apply in order, so in
    // "baud=96 baud=19" the later one wins and the rate is 19200.
    for (std::string_view token : Split(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
        if (token.empty()) {
            continue;
        }
        const std::size_t equals = token.find('=');
        // A token without '=', such as "baud", is an error, not a switch.
        if (equals == std::string_view::npos || !ApplyKeyword(token.substr(0, equals), token.substr(equals + 1), building)) {
            return false;
        }
    }
    return true;
}

// The positional form's last field: x for XON/XOFF, p for hardware handshake.
bool ApplyHandshake(std::string_view text, DCB* dcb)
{
    if (text == "x") {
        dcb->fOutX = dcb->fInX = TRUE;
        return true;
    }
    if (text == "p") {
        // Hardware handshake turns on both CTS and DSR output flow and puts both lines under
        // handshake control.
        dcb->fOutxCtsFlow = dcb->fOutxDsrFlow = TRUE;
        dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
        return true;
    }
    return false;
}

// baud[,parity[,data[,stop[,handshake]]]]; a field left empty changes nothing.
bool ParsePositionalForm(std::string_view text, Building* building)
{
    const auto fields = Split(text, [](char c) { return c == ','; });
    // fields[0] always exists because Split never returns an empty vector. A leading comma leaves
    // the rate unset, which is refused.
    if (fields.size() > 5 || fields[0].empty()) {
        return false;
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
        const std::string_view field = fields[index];
        // Each position is tried only with its own parser. An empty field keeps the value taken
        // from the caller's DCB, so "96,e,7" leaves StopBits as the caller had it.
        const bool ok = field.empty() || (index == 0 && ParseBaud(field, &building->dcb.BaudRate)) ||
                        (index == 1 && ParseParity(field, building)) || (index == 2 && ParseDataBits(field, building)) ||
                        (index == 3 && ParseStopBits(field, building)) ||
                        (index == 4 && ApplyHandshake(field, &building->dcb));
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

BOOL BuildCommDCB(LPCSTR lpDef, LPDCB lpDCB)
{
    sim::RequireIrqlAtMost("BuildCommDCB", PASSIVE_LEVEL);
    // A null definition is treated like an empty one and ends in ERROR_INVALID_PARAMETER.
    const std::string lowered = lpDef != nullptr ? Lowered(lpDef) : std::string();
    // text views into lowered, which lives until the function returns.
    const std::string_view text = WithoutPortName(Trimmed(lowered));
    if (lpDCB == nullptr || text.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Flow control is off unless the string asks for it.
    Building building{*lpDCB};
    // Working on a copy of the caller's DCB keeps every field the string does not mention. A
    // failed parse writes nothing back.
    DCB& dcb = building.dcb;
    // These defaults are laid down before parsing, so the flow-control settings depend only on the
    // string, never on what the caller's DCB held.
    dcb.fBinary = TRUE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // Any '=' selects the keyword form, so a mixed string such as "96,n baud=12" is parsed
    // entirely as keywords.
    const bool parsed = text.find('=') != std::string_view::npos ? ParseKeywordForm(text, &building)
                                                                   : ParsePositionalForm(text, &building);
    if (!parsed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // "110,n,8" or "11,n,8" ends with two stop bits, but "110,n,8,1" keeps one. The rule also
    // applies when the rate came from the caller's DCB: "parity=n" on a DCB already at 110 baud
    // gets two stop bits.
    if (dcb.BaudRate == CBR_110 && !building.stopBitsGiven) {
        dcb.StopBits = TWOSTOPBITS;
    }
    *lpDCB = dcb;
    return TRUE;
}

}  // namespace win32
