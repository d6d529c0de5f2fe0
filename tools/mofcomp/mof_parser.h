// Reads MOF source: the part of the Managed Object Format that describes
// data-block classes of a WMI provider. It takes a namespace pragma and
// class declarations whose qualifiers are flags, strings or integers and
// whose properties are of type string, boolean or uint32; comments of both
// kinds. Anything else is refused with the line it is on.
#pragma once

#include "mof_model.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace mofcomp {

class ParseError : public std::runtime_error {
public:
    ParseError(int line, const std::string& message)
        : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line)
    {
    }
    int line() const { return line_; }

private:
    int line_;
};

Document ParseMof(std::string_view source);

}  // namespace mofcomp
