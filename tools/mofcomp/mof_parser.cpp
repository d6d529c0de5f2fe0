/*
 * Turns MOF source text into a Document with a hand-written lexer and a recursive-descent parser.
 * Lexer hands out one Token per call, skipping whitespace and both comment styles while counting
 * lines, so that each ParseError can name the line it arose on. Parser keeps one token of
 * lookahead in current_, which its constructor fills. Each grammar method consumes the tokens of
 * its construct and leaves current_ on the first token after it. ParseMof runs one parser over one
 * source and returns the whole document, or throws ParseError at the first thing it refuses.
 */
#include "mof_parser.h"

#include <cctype>
#include <charconv>

namespace mofcomp {
namespace {

struct Token {
    enum Kind { End, Identifier, String, Integer, Punct, Pragma } kind = End;
    std::string text;
    int line = 1;
};

class Lexer {
public:
    explicit Lexer(std::string_view source) : source_(source) {}

    Token Next()
    {
        SkipSpaceAndComments();
        Token token;
        token.line = line_;
        // Past the end the default End token comes back, and it keeps coming back on every later
        // call.
        if (at_ >= source_.size()) {
            return token;
        }
        const char c = source_[at_];
        if (c == '"') {
            token.kind = Token::String;
            token.text = StringLiteral();
        } else if (c == '#') {
            ++at_;
            token.kind = Token::Pragma;
            token.text = Word();
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            token.kind = Token::Identifier;
            token.text = Word();
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
            token.kind = Token::Integer;
            token.text = Number();
        } else if (std::string_view("[](){},;:").find(c) != std::string_view::npos) {
            token.kind = Token::Punct;
            token.text = std::string(1, c);
            ++at_;
        } else {
            throw ParseError(line_, std::string("unexpected character '") + c + "'");
        }
        return token;
    }

private:
    void SkipSpaceAndComments()
    {
        while (at_ < source_.size()) {
            if (source_[at_] == '\n') {
                // Newlines are tested before other whitespace so that line_ counts each one; a
                // line comment stops at its newline and leaves it to this branch.
                ++line_;
                ++at_;
            } else if (std::isspace(static_cast<unsigned char>(source_[at_]))) {
                ++at_;
            } else if (source_.substr(at_, 2) == "//") {
                while (at_ < source_.size() && source_[at_] != '\n') {
                    ++at_;
                }
            } else if (source_.substr(at_, 2) == "/*") {
                const std::size_t end = source_.find("*/", at_ + 2);
                if (end == std::string_view::npos) {
                    throw ParseError(line_, "a comment is not closed");
                }
                for (std::size_t i = at_; i < end; ++i) {
                    line_ += source_[i] == '\n';
                }
                at_ = end + 2;
            } else {
                return;
            }
        }
    }

    std::string Word()
    {
        const std::size_t start = at_;
        while (at_ < source_.size() && (std::isalnum(static_cast<unsigned char>(source_[at_])) || source_[at_] == '_')) {
            ++at_;
        }
        return std::string(source_.substr(start, at_ - start));
    }

    std::string Number()
    {
        // The first character, a digit or '-', is taken unconditionally, then any letters and
        // digits, so "0x1F" or "12abc" form one token that from_chars later refuses.
        const std::size_t start = at_++;
        while (at_ < source_.size() && std::isalnum(static_cast<unsigned char>(source_[at_]))) {
            ++at_;
        }
        return std::string(source_.substr(start, at_ - start));
    }

    // A string literal with the escapes \\ and \"; the text between quotes
    // must be on one line.
    std::string StringLiteral()
    {
        std::string text;
        ++at_;
        while (true) {
            if (at_ >= source_.size() || source_[at_] == '\n') {
                throw ParseError(line_, "a string is not closed on its line");
            }
            const char c = source_[at_++];
            if (c == '"') {
                return text;
            }
            if (c == '\\') {
                if (at_ >= source_.size() || (source_[at_] != '\\' && source_[at_] != '"')) {
                    throw ParseError(line_, "only \\\\ and \\\" are escapes in a string");
                }
                text.push_back(source_[at_++]);
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                throw ParseError(line_, "only ASCII text is taken in a string");
            } else {
                text.push_back(c);
            }
        }
    }

    std::string_view source_;
    std::size_t at_ = 0;
    int line_ = 1;
};

// One char16_t per char, which is correct for ASCII, the only text StringLiteral lets through.
std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

class Parser {
public:
    explicit Parser(std::string_view source) : lexer_(source) { Advance(); }

    Document Parse()
    {
        Document document;
        while (current_.kind != Token::End) {
            if (current_.kind == Token::Pragma) {
                document.nameSpace = NamespacePragma();
            } else {
                document.classes.push_back(ClassDeclaration());
            }
        }
        if (document.classes.empty()) {
            throw ParseError(current_.line, "the source declares no class");
        }
        return document;
    }

private:
    void Advance() { current_ = lexer_.Next(); }

    // The kind is tested first, so text[0] is never read from an End token, whose text is empty; a
    // Punct token's text always holds exactly one character.
    bool IsPunct(char c) const { return current_.kind == Token::Punct && current_.text[0] == c; }

    void Expect(char c)
    {
        if (!IsPunct(c)) {
            throw ParseError(current_.line, std::string("expected '") + c + "'" + Found());
        }
        Advance();
    }

    std::string Found() const
    {
        return current_.kind == Token::End ? ", found the end of the source" : ", found '" + current_.text + "'";
    }

    std::string Identifier(const char* what)
    {
        if (current_.kind != Token::Identifier) {
            throw ParseError(current_.line, std::string("expected ") + what + Found());
        }
        std::string text = current_.text;
        Advance();
        return text;
    }

    std::u16string NamespacePragma()
    {
        if (current_.text != "pragma") {
            throw ParseError(current_.line, "unknown directive #" + current_.text);
        }
        Advance();
        if (Identifier("a pragma name") != "namespace") {
            throw ParseError(current_.line, "only #pragma namespace is known");
        }
        Expect('(');
        if (current_.kind != Token::String) {
            throw ParseError(current_.line, "expected the namespace as a string" + Found());
        }
        std::u16string nameSpace = Wide(current_.text);
        Advance();
        Expect(')');
        return nameSpace;
    }

    std::vector<Qualifier> Qualifiers()
    {
        std::vector<Qualifier> qualifiers;
        if (!IsPunct('[')) {
            return qualifiers;
        }
        Advance();
        do {
            // A bare name is a flag, so the value starts as true and is replaced only when a
            // parenthesised argument follows.
            Qualifier qualifier{Wide(Identifier("a qualifier")), true};
            if (IsPunct('(')) {
                Advance();
                qualifier.value = QualifierArgument();
                Expect(')');
            }
            qualifiers.push_back(std::move(qualifier));
        } while (IsPunct(',') && (Advance(), true));
        Expect(']');
        return qualifiers;
    }

    QualifierValue QualifierArgument()
    {
        // The token is copied and consumed before it is checked, so errors report the saved
        // token.line rather than the next token's line.
        const Token token = current_;
        Advance();
        if (token.kind == Token::String) {
            return Wide(token.text);
        }
        if (token.kind == Token::Integer) {
            std::int64_t value = 0;
            const char* end = token.text.data() + token.text.size();
            // Base 10 into int64_t: "-5" gives -5, while "0x10" stops at 'x' and a value beyond
            // the int64_t range returns an error; both are refused.
            const auto [stop, error] = std::from_chars(token.text.data(), end, value);
            if (error != std::errc() || stop != end) {
                throw ParseError(token.line, "'" + token.text + "' is not a decimal integer");
            }
            return value;
        }
        throw ParseError(token.line, "a qualifier takes a string or an integer, not '" + token.text + "'");
    }

    Class ClassDeclaration()
    {
        Class mofClass;
        mofClass.qualifiers = Qualifiers();
        if (Identifier("'class'") != "class") {
            throw ParseError(current_.line, "only class declarations are known");
        }
        mofClass.name = Wide(Identifier("the class name"));
        Expect('{');
        // An empty body is accepted; if the source ends inside the body, PropertyDeclaration fails
        // with "expected a property type, found the end of the source".
        while (!IsPunct('}')) {
            mofClass.properties.push_back(PropertyDeclaration());
        }
        Advance();
        Expect(';');
        return mofClass;
    }

    Property PropertyDeclaration()
    {
        Property property;
        property.qualifiers = Qualifiers();
        // Saved before Identifier advances, so an unknown type is reported on its own line.
        const int line = current_.line;
        const std::string type = Identifier("a property type");
        if (type == "string") {
            property.type = PropertyType::String;
        } else if (type == "boolean") {
            property.type = PropertyType::Boolean;
        } else if (type == "uint32") {
            property.type = PropertyType::Uint32;
        } else {
            throw ParseError(line, "unknown property type '" + type + "' (string, boolean or uint32)");
        }
        property.name = Wide(Identifier("the property name"));
        Expect(';');
        return property;
    }

    Lexer lexer_;
    Token current_;
};

}  // namespace

// Tokens copy their text and Wide builds new strings, so the returned Document refers to nothing
// inside `source`.
Document ParseMof(std::string_view source)
{
    return Parser(source).Parse();
}

}  // namespace mofcomp
