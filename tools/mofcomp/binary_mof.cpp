/*
 * Turns a Document into the ZMOF container and parses it back. WriteBinaryMof serializes the
 * fields with BodyWriter through WriteBody, compresses the result with the LZ codec, and puts in
 * front of it the 20-byte header holding the version, the compression and both sizes.
 * ReadBinaryMof checks the signature, then version and compression, then the stream size, before
 * it decompresses to the body size the header declares. ReadBody then parses with BodyReader,
 * which records failure and checks it once at the end. Any failure returns a ReadResult with no
 * document and a short reason.
 */
#include "binary_mof.h"

#include "lz_codec.h"

#include <cstring>
#include <stdexcept>

namespace mofcomp {
namespace {

// The kind byte written before each qualifier's value. The reader maps these same three numbers
// back and marks itself failed on any other.
constexpr std::uint8_t kQualifierBoolean = 1;
constexpr std::uint8_t kQualifierString = 2;
constexpr std::uint8_t kQualifierInteger = 3;

// Appends fields in the order the layout lists them. Take moves the bytes out, so a writer is read
// out once, after the last field.
class BodyWriter {
public:
    void U8(std::uint8_t value) { bytes_.push_back(value); }
    void U16(std::uint16_t value) { Little(value, 2); }
    void U32(std::uint32_t value) { Little(value, 4); }
    void I64(std::int64_t value) { Little(static_cast<std::uint64_t>(value), 8); }
    void String(const std::u16string& text)
    {
        // The length goes into a u16, so a longer text would wrap; 65536 units would be written as
        // a count of 0.
        if (text.size() > 0xFFFF) {
            throw std::length_error("a name or string of the MOF exceeds 65535 characters");
        }
        U16(static_cast<std::uint16_t>(text.size()));
        for (char16_t unit : text) {
            U16(unit);
        }
    }
    void Qualifiers(const std::vector<Qualifier>& qualifiers)
    {
        U32(static_cast<std::uint32_t>(qualifiers.size()));
        for (const Qualifier& qualifier : qualifiers) {
            String(qualifier.name);
            // The value is tested for bool, then for string. Anything else is written as the i64
            // integer kind.
            if (const bool* flag = std::get_if<bool>(&qualifier.value)) {
                U8(kQualifierBoolean);
                U8(*flag ? 1 : 0);
            } else if (const auto* text = std::get_if<std::u16string>(&qualifier.value)) {
                U8(kQualifierString);
                String(*text);
            } else {
                U8(kQualifierInteger);
                I64(std::get<std::int64_t>(qualifier.value));
            }
        }
    }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    // Least significant byte first: U32(0x01020304) pushes 04 03 02 01.
    void Little(std::uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads the body; every read past the end sets `failed` and yields zeros, so
// that a truncated body is caught once, at the end.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Little(int size)
    {
        // at_ never passes the end, so the subtraction cannot wrap. Jumping to the end on a short
        // read makes every later read fail as well, and leaves AtEnd true.
        if (bytes_.size() - at_ < static_cast<std::size_t>(size)) {
            failed = true;
            at_ = bytes_.size();
            return 0;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            value |= static_cast<std::uint64_t>(bytes_[at_++]) << (8 * i);
        }
        return value;
    }
    std::uint8_t U8() { return static_cast<std::uint8_t>(Little(1)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Little(4)); }
    std::u16string String()
    {
        const auto count = static_cast<std::size_t>(Little(2));
        std::u16string text;
        // Stops at the first failed unit, so a large count in a truncated body ends quickly.
        for (std::size_t i = 0; i < count && !failed; ++i) {
            text.push_back(static_cast<char16_t>(Little(2)));
        }
        return text;
    }
    // A count no longer than the bytes left could hold, so that a corrupt
    // count cannot make the reader loop for long.
    std::uint32_t Count()
    {
        const std::uint32_t count = U32();
        // Every counted item takes at least one byte, so a larger count cannot be genuine;
        // returning 0 keeps the caller's resize small.
        if (count > bytes_.size() - at_) {
            failed = true;
            return 0;
        }
        return count;
    }
    std::vector<Qualifier> Qualifiers()
    {
        // An unknown kind sets failed, but the loop goes on reading zeros; ReadBody rejects the
        // document at its final check.
        std::vector<Qualifier> qualifiers(Count());
        for (Qualifier& qualifier : qualifiers) {
            qualifier.name = String();
            switch (U8()) {
            case kQualifierBoolean:
                qualifier.value = U8() != 0;
                break;
            case kQualifierString:
                qualifier.value = String();
                break;
            case kQualifierInteger:
                qualifier.value = static_cast<std::int64_t>(Little(8));
                break;
            default:
                failed = true;
            }
        }
        return qualifiers;
    }
    bool AtEnd() const { return at_ == bytes_.size(); }

    bool failed = false;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Writes the namespace, then each class with its qualifiers, then its properties, in the exact
// order ReadBody reads them back.
std::vector<std::uint8_t> WriteBody(const Document& document)
{
    BodyWriter body;
    body.String(document.nameSpace);
    body.U32(static_cast<std::uint32_t>(document.classes.size()));
    for (const Class& mofClass : document.classes) {
        body.String(mofClass.name);
        body.Qualifiers(mofClass.qualifiers);
        body.U32(static_cast<std::uint32_t>(mofClass.properties.size()));
        for (const Property& property : mofClass.properties) {
            body.String(property.name);
            body.U8(static_cast<std::uint8_t>(property.type));
            body.Qualifiers(property.qualifiers);
        }
    }
    return body.Take();
}

std::optional<Document> ReadBody(std::span<const std::uint8_t> bytes)
{
    BodyReader body(bytes);
    Document document;
    document.nameSpace = body.String();
    document.classes.resize(body.Count());
    for (Class& mofClass : document.classes) {
        mofClass.name = body.String();
        mofClass.qualifiers = body.Qualifiers();
        mofClass.properties.resize(body.Count());
        for (Property& property : mofClass.properties) {
            property.name = body.String();
            const std::uint8_t type = body.U8();
            // Only types 1 to 3 are accepted. The check returns at once, unlike the deferred
            // truncation check, because a cast to PropertyType would otherwise hold an unlisted
            // value.
            if (type < 1 || type > 3) {
                return std::nullopt;
            }
            property.type = static_cast<PropertyType>(type);
            property.qualifiers = body.Qualifiers();
        }
    }
    // Bytes left over after the last class reject the body just as a short body does.
    if (body.failed || !body.AtEnd()) {
        return std::nullopt;
    }
    return document;
}

// Does no bounds check itself; ReadBinaryMof calls it at offsets up to 16 only after it has
// confirmed at least 20 bytes.
std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
                                      (static_cast<std::uint32_t>(bytes[offset + 3]) << 24));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

std::vector<std::uint8_t> WriteBinaryMof(const Document& document)
{
    const std::vector<std::uint8_t> body = WriteBody(document);
    const std::vector<std::uint8_t> stream = Compress(body);
    // Header fields follow at offsets 4, 8, 12 and 16, matching what ReadBinaryMof reads.
    std::vector<std::uint8_t> out = {'Z', 'M', 'O', 'F'};
    PutU32(out, kBinaryMofVersion);
    PutU32(out, kCompressionLz);
    PutU32(out, static_cast<std::uint32_t>(stream.size()));
    PutU32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

ReadResult ReadBinaryMof(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < kContainerHeaderSize || std::memcmp(bytes.data(), "ZMOF", 4) != 0) {
        return {std::nullopt, "no ZMOF signature"};
    }
    if (U32At(bytes, 4) != kBinaryMofVersion || U32At(bytes, 8) != kCompressionLz) {
        return {std::nullopt, "an unknown version or compression"};
    }
    const std::uint32_t streamSize = U32At(bytes, 12);
    // Must match exactly, so a truncated resource or trailing bytes are refused before
    // decompression.
    if (streamSize != bytes.size() - kContainerHeaderSize) {
        return {std::nullopt, "the compressed size does not match the resource"};
    }
    // The declared body size bounds decompression; a stream that decodes to more or fewer bytes
    // yields no body.
    const auto body = Decompress(bytes.subspan(kContainerHeaderSize), U32At(bytes, 16));
    if (!body) {
        return {std::nullopt, "the compressed stream is malformed"};
    }
    auto document = ReadBody(*body);
    if (!document) {
        return {std::nullopt, "the decoded body is malformed"};
    }
    return {std::move(document), {}};
}

}  // namespace mofcomp
