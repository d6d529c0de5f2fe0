// mofcomp: compiles a MOF source into the binary form a driver image carries
// as its "MOFDATA" resource (binary_mof.h), written as a C++ source that
// defines the bytes under a name of the caller's choice.
//
//   mofcomp SOURCE.mof OUTPUT.cpp NAME
//
// OUTPUT.cpp defines `const unsigned char NAME[]` and `const std::size_t
// NAMESize`. Exit status 0 on success, 1 when the source is refused or a file
// cannot be read or written, 2 on a wrong command line.
#include "binary_mof.h"
#include "mof_parser.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::string Definition(const std::vector<std::uint8_t>& bytes, const std::string& name, const std::string& source)
{
    std::ostringstream out;
    out << "// Made by mofcomp from " << source << "; not to be edited.\n"
        << "#include <cstddef>\n\n"
        << "extern const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 16 == 0 ? "\n    " : " ");
        char hex[8];
        std::snprintf(hex, sizeof(hex), "0x%02X,", bytes[i]);
        out << hex;
    }
    out << "\n};\n"
        << "extern const std::size_t " << name << "Size = " << bytes.size() << ";\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: mofcomp SOURCE.mof OUTPUT.cpp NAME\n";
        return 2;
    }
    const std::string sourcePath = argv[1];
    std::ifstream input(sourcePath, std::ios::binary);
    if (!input) {
        std::cerr << "mofcomp: cannot read " << sourcePath << "\n";
        return 1;
    }
    std::ostringstream source;
    source << input.rdbuf();
    std::vector<std::uint8_t> bytes;
    try {
        bytes = mofcomp::WriteBinaryMof(mofcomp::ParseMof(source.str()));
    } catch (const std::exception& error) {
        std::cerr << sourcePath << ": " << error.what() << "\n";
        return 1;
    }
    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output << Definition(bytes, argv[3], sourcePath.substr(sourcePath.find_last_of('/') + 1));
    output.close();
    if (!output) {
        std::cerr << "mofcomp: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
