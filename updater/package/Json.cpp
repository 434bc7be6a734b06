/*
 * Reads JSON text by recursive descent into a tree of JsonValue. parseValue looks at the first
 * character and hands over to the method for that kind of value; arrays and objects call it again
 * for their contents. The methods share one cursor, position_, which moves forward over what has
 * been read and supplies the offset in error messages. After the root value the cursor stands
 * right behind it, so the caller has to check for trailing text itself. On failure the output may
 * be partly filled and should not be used.
 */
#include "updater/package/Json.h"
#include "updater/package/HexDigit.h"

namespace updater {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Picks the length from the size of the code point and spreads its bits over the bytes, six to
// each continuation byte: U+20AC becomes E2 82 AC. Surrogates are not refused here; parseString
// pairs or rejects them before it calls this.
void appendUtf8(std::uint32_t codePoint, std::string *out)
{
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint <= 0xFFFF) {
        out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Returns false so that callers can return its result directly. The offset counts from the start
// of the whole text, also when parsing began further in.
bool JsonParser::fail(const char *message, std::string *error) const
{
    if (error)
        *error = std::string(message) + " at offset " + std::to_string(position_);
    return false;
}

void JsonParser::skipWhitespace()
{
    while (position_ < size_) {
        const char c = data_[position_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++position_;
    }
}

// The depth is the number of containers around the value, and the limit keeps the recursion from
// exhausting the stack. With maxDepth at 64, 65 nested arrays pass if the innermost is empty; a
// value inside that one would be at depth 65 and is refused, even a plain number.
bool JsonParser::parseValue(JsonValue *out, int depth, std::string *error)
{
    if (depth > maxDepth)
        return fail("JSON nesting depth limit exceeded", error);
    skipWhitespace();
    if (atEnd())
        return fail("unexpected end of JSON input", error);
    const char c = current();
    if (c == '"') {
        *out = JsonValue{};
        out->type = JsonValue::String;
        return parseString(&out->text, error);
    }
    if (c == '-' || isDigit(c))
        return parseNumber(out, error);
    if (c == '[')
        return parseArray(out, depth + 1, error);
    if (c == '{')
        return parseObject(out, depth + 1, error);
    if (c == 't')
        return parseBool("true", true, out, error);
    if (c == 'f')
        return parseBool("false", false, out, error);
    if (c == 'n') {
        // substr stops at the end of the text, so a cut literal such as "nu" compares unequal
        // without reading past the end. What follows the literal is not looked at: in "nullx" the
        // x is left for the caller to refuse.
        if (std::string_view(data_ + position_, size_ - position_).substr(0, 4) != "null")
            return fail("invalid JSON null literal", error);
        position_ += 4;
        *out = JsonValue{};
        return true;
    }
    return fail("unexpected token in JSON", error);
}

bool JsonParser::parseBool(std::string_view literal, bool value, JsonValue *out, std::string *error)
{
    if (std::string_view(data_ + position_, size_ - position_).substr(0, literal.size()) != literal)
        return fail("invalid JSON boolean literal", error);
    position_ += literal.size();
    *out = JsonValue{};
    out->type = JsonValue::Boolean;
    out->boolean = value;
    return true;
}

bool JsonParser::parseArray(JsonValue *out, int depth, std::string *error)
{
    ++position_; // '['
    *out = JsonValue{};
    out->type = JsonValue::Array;
    skipWhitespace();
    // The empty array needs its own exit, because the loop below demands a value at each pass. For
    // the same reason "[1,]" is refused: after the comma parseValue meets the closing bracket.
    if (!atEnd() && current() == ']') {
        ++position_;
        return true;
    }
    for (;;) {
        JsonValue item;
        if (!parseValue(&item, depth, error))
            return false;
        out->items.push_back(std::move(item));
        skipWhitespace();
        if (atEnd())
            return fail("unterminated JSON array", error);
        const char c = current();
        if (c == ']') {
            ++position_;
            return true;
        }
        if (c != ',')
            return fail("expected ',' or ']' in JSON array", error);
        ++position_;
    }
}

bool JsonParser::parseObject(JsonValue *out, int depth, std::string *error)
{
    ++position_; // '{'
    *out = JsonValue{};
    out->type = JsonValue::Object;
    skipWhitespace();
    if (!atEnd() && current() == '}') {
        ++position_;
        return true;
    }
    for (;;) {
        skipWhitespace();
        std::string key;
        // A key must be a quoted string, so a comma before the closing brace fails here.
        if (!parseString(&key, error))
            return false;
        skipWhitespace();
        if (atEnd() || current() != ':')
            return fail("expected ':' after JSON object key", error);
        ++position_;
        JsonValue value;
        if (!parseValue(&value, depth, error))
            return false;
        // A repeated key replaces the earlier value: {"a":1,"a":2} leaves a with 2.
        out->members.insert_or_assign(std::move(key), std::move(value));
        skipWhitespace();
        if (atEnd())
            return fail("unterminated JSON object", error);
        const char c = current();
        if (c == '}') {
            ++position_;
            return true;
        }
        if (c != ',')
            return fail("expected ',' or '}' in JSON object", error);
        ++position_;
    }
}

// Expects the cursor on the first digit, after the backslash and the u. Each digit shifts the
// value by four bits, so 20AC grows as 2, 20, 20A, 20AC. The cursor moves only once the four
// digits have proved good, so an error names the offset where they start.
bool JsonParser::parseHex4(std::uint32_t *unit, std::string *error)
{
    if (size_ - position_ < 4)
        return fail("truncated unicode escape in JSON string", error);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(data_[position_ + static_cast<size_t>(i)]);
        if (digit < 0)
            return fail("invalid hex digit in JSON unicode escape", error);
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    position_ += 4;
    *unit = value;
    return true;
}

// Expects the cursor on the opening quote and leaves it behind the closing one. Bytes outside
// escapes are copied as they stand, without a check that they form valid UTF-8; code that needs
// this must test the result.
bool JsonParser::parseString(std::string *out, std::string *error)
{
    if (atEnd() || current() != '"')
        return fail("expected '\"'", error);
    ++position_;
    out->clear();
    while (position_ < size_) {
        const char c = data_[position_];
        if (c == '"') {
            ++position_;
            return true;
        }
        // char may be signed; without the cast, bytes of 0x80 and above could turn negative and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x1F)
            return fail("unescaped control character in JSON string", error);
        if (c != '\\') {
            out->push_back(c);
            ++position_;
            continue;
        }
        ++position_; // backslash
        if (atEnd())
            return fail("unterminated escape sequence in JSON string", error);
        const char escape = current();
        ++position_;
        switch (escape) {
        case '"':
            out->push_back('"');
            break;
        case '\\':
            out->push_back('\\');
            break;
        case '/':
            out->push_back('/');
            break;
        case 'b':
            out->push_back('\b');
            break;
        case 'f':
            out->push_back('\f');
            break;
        case 'n':
            out->push_back('\n');
            break;
        case 'r':
            out->push_back('\r');
            break;
        case 't':
            out->push_back('\t');
            break;
        case 'u': {
            std::uint32_t unit = 0;
            if (!parseHex4(&unit, error))
                return false;
            // A low surrogate is valid only as the second half of a pair, which the branch below
            // consumes, so one met here stands alone.
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail("unexpected low surrogate in JSON string", error);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (size_ - position_ < 2 || data_[position_] != '\\' ||
                    data_[position_ + 1] != 'u')
                    return fail("unpaired high surrogate in JSON string", error);
                position_ += 2;
                std::uint32_t low = 0;
                if (!parseHex4(&low, error))
                    return false;
                if (low < 0xDC00 || low > 0xDFFF)
                    return fail("invalid low surrogate in JSON string", error);
                // Each half carries ten bits above the base 0x10000: for D83D DE00 that is 0x3D <<
                // 10 = 0xF400, joined with 0x200 to 0xF600, giving U+1F600.
                unit = 0x10000 + (((unit - 0xD800) << 10) | (low - 0xDC00));
            }
            appendUtf8(unit, out);
            break;
        }
        default:
            return fail("invalid escape sequence in JSON string", error);
        }
    }
    return fail("unterminated JSON string", error);
}

// Walks the grammar first and works out a value afterwards, for plain non-negative integers alone.
// Negative numbers, fractions and exponents are accepted as type Number but leave isInteger false,
// so 1.0 and 1e2 do not count as integers.
bool JsonParser::parseNumber(JsonValue *out, std::string *error)
{
    bool plainInteger = true;
    if (current() == '-') {
        plainInteger = false;
        ++position_;
    }
    const size_t digitsStart = position_;
    if (atEnd())
        return fail("invalid JSON number", error);
    if (current() == '0') {
        ++position_;
        // A zero must stand alone before the fraction or exponent: 0 and 0.5 pass, 01 does not.
        if (!atEnd() && isDigit(current()))
            return fail("leading zero in JSON number", error);
    } else if (current() >= '1' && current() <= '9') {
        while (!atEnd() && isDigit(current()))
            ++position_;
    } else {
        return fail("invalid JSON number", error);
    }
    const size_t digitsEnd = position_;
    if (!atEnd() && current() == '.') {
        plainInteger = false;
        ++position_;
        if (atEnd() || !isDigit(current()))
            return fail("invalid fraction in JSON number", error);
        while (!atEnd() && isDigit(current()))
            ++position_;
    }
    if (!atEnd() && (current() == 'e' || current() == 'E')) {
        plainInteger = false;
        ++position_;
        if (!atEnd() && (current() == '+' || current() == '-'))
            ++position_;
        if (atEnd() || !isDigit(current()))
            return fail("invalid exponent in JSON number", error);
        while (!atEnd() && isDigit(current()))
            ++position_;
    }
    *out = JsonValue{};
    out->type = JsonValue::Number;
    if (plainInteger) {
        std::uint64_t value = 0;
        bool fits = true;
        for (size_t i = digitsStart; i < digitsEnd; ++i) {
            const auto digit = static_cast<std::uint64_t>(data_[i] - '0');
            // Tests before multiplying, so the sum cannot wrap. At 1844674407370955161 a further
            // digit 5 still fits and gives UINT64_MAX, while a 6 lowers the bound by one and stops
            // the loop. Such a number is still valid JSON, just without an integer value.
            if (value > (UINT64_MAX - digit) / 10) {
                fits = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (fits) {
            out->integer = value;
            out->isInteger = true;
        }
    }
    return true;
}

} // namespace updater
