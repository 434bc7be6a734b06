#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The small, strict JSON reader behind manifest.json. Internal to the release-package module.
namespace updater {

struct JsonValue
{
    enum Type : int
    {
        Null = 0,
        Boolean = 1,
        Number = 2,
        String = 3,
        Array = 4,
        Object = 5
    };

    int type = Null;
    bool boolean = false;
    // Only a non-negative integer without fraction or exponent that fits in 64 bits has a value.
    std::uint64_t integer = 0;
    bool isInteger = false;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;
};

class JsonParser
{
public:
    // Containers deeper than this are refused (the root is depth 0).
    static constexpr int maxDepth = 64;

    explicit JsonParser(std::string_view text, size_t position = 0)
        : data_(text.data()), size_(text.size()), position_(position)
    {}

    bool parseValue(JsonValue *out, int depth, std::string *error);
    bool parseObject(JsonValue *out, int depth, std::string *error);
    bool parseArray(JsonValue *out, int depth, std::string *error);
    bool parseString(std::string *out, std::string *error);
    bool parseHex4(std::uint32_t *unit, std::string *error);
    bool parseNumber(JsonValue *out, std::string *error);
    bool parseBool(std::string_view literal, bool value, JsonValue *out, std::string *error);

    void skipWhitespace();
    bool atEnd() const { return position_ >= size_; }
    size_t position() const { return position_; }

private:
    bool fail(const char *message, std::string *error) const;
    char current() const { return data_[position_]; }

    const char *data_;
    size_t size_;
    size_t position_;
};

void appendUtf8(std::uint32_t codePoint, std::string *out);

} // namespace updater
