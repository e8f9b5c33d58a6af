// The codec's yes-or-no JSON object check against cJSON's verdict on texts
// where RFC 8259 and cJSON agree, and at every place of a special byte in a
// long string (the check reads plain runs 16 bytes at a time).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "json_shape.h"

namespace
{

using vexo::protocol::is_json_object;

struct ShapeCase {
    const char *name;
    std::string text;
    bool object;
    bool cjson_agrees = true;  // cJSON is lenient with a few of these
};

const ShapeCase kShapeCases[] = {
    {"empty_object", "{}", true},
    {"spaces_around", " \t\r\n{ \"a\" : 1 }\n ", true},
    {"nested", R"({"a":{"b":[1,-2.5e+3,true,false,null,"x",{}]},"c":[]})", true},
    {"escapes", R"({"a":"\"\\\/\b\f\n\r\t\u00e9"})", true},
    {"utf8", "{\"a\":\"\xc3\xa9\xe2\x82\xac\"}", true},
    {"numbers", R"({"a":0,"b":-0.5,"c":1E9,"d":12e-2})", true},
    {"array_top", "[1]", false},
    {"string_top", "\"a\"", false},
    {"nothing", "", false},
    {"brace_only", "}", false},
    {"unclosed", R"({"a":1)", false},
    {"two_objects", R"({"a":1}{"b":2})", false},
    {"trailing_comma", R"({"a":1,})", false},
    {"key_without_value", R"({"a"})", false},
    {"bare_key", "{a:1}", false},
    {"single_quotes", "{'a':1}", false},
    {"bad_escape", R"({"a":"\x"})", false},
    {"short_unicode", R"({"a":"\u12"})", false},
    {"control_in_string", std::string("{\"a\":\"\x01\"}"), false, false},
    {"nul_in_string", std::string("{\"a\":\"\0\"}", 9), false, false},
    {"leading_zero", R"({"a":01})", false, false},
    {"lone_minus", R"({"a":-})", false},
    {"dot_without_digits", R"({"a":1.})", false, false},
    {"bad_word", R"({"a":tru})", false},
    {"text_after", R"({"a":1} x)", false},
    {"deep_ok", std::string(60, '[').insert(0, "{\"a\":") + std::string(60, ']') + "}", true},
    {"too_deep", std::string(100, '[').insert(0, "{\"a\":") + std::string(100, ']') + "}", false, false},
};

class JsonShape : public ::testing::TestWithParam<ShapeCase>
{
};

TEST_P(JsonShape, TellsAnObjectFromAnythingElse)
{
    const ShapeCase &c = GetParam();
    EXPECT_EQ(is_json_object(c.text.data(), c.text.size()), c.object);
    // cJSON, parsing the same text, agrees short of its leniencies.
    if (c.cjson_agrees) {
        cJSON *j = cJSON_ParseWithOpts(c.text.c_str(), nullptr, 1);
        EXPECT_EQ(cJSON_IsObject(j) != 0, c.object);
        cJSON_Delete(j);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonShape, ::testing::ValuesIn(kShapeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A quote, backslash escape or control byte at every offset of a long
// string, so each falls in every lane of a 16-byte step and at its edges.
TEST(JsonShapeString, SpecialBytesAtEveryOffset)
{
    for (size_t at = 0; at < 40; ++at) {
        std::string body(40, 'x');
        std::string escaped = body;
        escaped.replace(at, 1, "\\n");
        EXPECT_TRUE(is_json_object(("{\"a\":\"" + escaped + "\"}").c_str(), escaped.size() + 8)) << at;
        std::string control = body;
        control[at] = '\x1f';
        EXPECT_FALSE(is_json_object(("{\"a\":\"" + control + "\"}").c_str(), control.size() + 8)) << at;
        // A quote ends the string early: what follows is no JSON.
        std::string quoted = body;
        quoted[at] = '"';
        EXPECT_FALSE(is_json_object(("{\"a\":\"" + quoted + "\"}").c_str(), quoted.size() + 8)) << at;
        // High bytes (UTF-8) are plain text.
        std::string high = body;
        high[at] = '\xe9';
        EXPECT_TRUE(is_json_object(("{\"a\":\"" + high + "\"}").c_str(), high.size() + 8)) << at;
    }
    // A string that runs to the end of the text never closes.
    const std::string open = "{\"a\":\"" + std::string(30, 'x');
    EXPECT_FALSE(is_json_object(open.data(), open.size()));
}

}  // namespace
