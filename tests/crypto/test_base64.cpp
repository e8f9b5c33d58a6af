// Base64 against the RFC 4648 vectors and mbedtls, with buffers sized
// exactly as documented so that AddressSanitizer catches any overrun.
#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <cstring>

#include "crypto_test_util.h"
#include "vexo_base64.h"

namespace {

using crypto_test::bytes_of;
using crypto_test::pattern;

std::string encode(const std::vector<u8> &src)
{
    std::vector<char> out(4 * ((src.size() + 2) / 3) + 1, '?');
    const char *ret = vexo_base64_encode(src.data(), out.data(), static_cast<i32>(src.size()));
    EXPECT_EQ(ret, out.data());
    return std::string(out.data());
}

// Decodes from a heap copy of exactly the text and its NUL into an output of
// exactly 3 bytes per started group.
std::vector<u8> decode(const std::string &text)
{
    std::vector<char> in(text.begin(), text.end());
    in.push_back('\0');
    std::vector<u8> out(3 * ((text.size() + 3) / 4));
    const i32 n = vexo_base64_decode(in.data(), out.data());
    EXPECT_GE(n, 0);
    EXPECT_LE(static_cast<size_t>(n), out.size());
    out.resize(static_cast<size_t>(n));
    return out;
}

struct B64Case {
    const char *plain;
    const char *text;
};

// RFC 4648, section 10.
const B64Case kRfcCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

class Base64Rfc : public ::testing::TestWithParam<B64Case>
{
};

TEST_P(Base64Rfc, EncodesAndDecodesBack)
{
    EXPECT_EQ(encode(bytes_of(GetParam().plain)), GetParam().text);
    EXPECT_EQ(decode(GetParam().text), bytes_of(GetParam().plain));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Base64Rfc, ::testing::ValuesIn(kRfcCases));

TEST(Base64, AgreesWithMbedtlsOverEveryByteAndLength)
{
    for (size_t len = 0; len <= 100; ++len) {
        std::vector<u8> src = pattern(len, static_cast<u8>(len));
        if (len == 100) {
            src.resize(256);
            for (size_t i = 0; i < 256; ++i) {
                src[i] = static_cast<u8>(i);
            }
        }
        std::vector<u8> want(4 * ((src.size() + 2) / 3) + 1);
        size_t olen = 0;
        ASSERT_EQ(mbedtls_base64_encode(want.data(), want.size(), &olen, src.data(), src.size()), 0);
        const std::string text = encode(src);
        ASSERT_EQ(text, std::string(reinterpret_cast<char *>(want.data()), olen)) << "length " << src.size();
        ASSERT_EQ(decode(text), src) << "length " << src.size();
    }
}

// In place, with the bytes at the end of the room for their text (as the
// payload codec encodes): the same text as from a separate buffer.
TEST(Base64, EncodesInPlaceFromTheEndOfTheBuffer)
{
    for (size_t len = 1; len <= 100; ++len) {
        const std::vector<u8> src = pattern(len, static_cast<u8>(len * 7));
        const size_t text_len = 4 * ((len + 2) / 3);
        std::vector<char> room(text_len + 1, '?');
        for (const size_t at : {text_len - len, text_len + 1 - len}) {
            std::memcpy(room.data() + at, src.data(), len);
            vexo_base64_encode(reinterpret_cast<const u8 *>(room.data() + at), room.data(), static_cast<i32>(len));
            ASSERT_EQ(std::string(room.data()), encode(src)) << "length " << len << " at " << at;
        }
    }
}

TEST(Base64, OutsideTheAlphabetCountsAsSlash)
{
    EXPECT_EQ(decode("Z%8="), decode("Z/8="));
    EXPECT_EQ(decode("Zm9v\nA=="), decode("Zm9v/A=="));
    EXPECT_EQ(decode("=A=="), decode("/A=="));
}

struct PartialCase {
    const char *text;
    const char *plain;
};

// A text whose last group is cut short by the NUL decodes as if padded;
// padding ends the text.
const PartialCase kPartialCases[] = {
    {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm9vY", "foo"},       {"Z", ""},
    {"Zg==Zm8=", "f"},  {"Zm8=Zm9v", "fo"},   {"Zm9vYmFy", "foobar"},
};

class Base64Partial : public ::testing::TestWithParam<PartialCase>
{
};

TEST_P(Base64Partial, NeverReadsPastTheNul)
{
    EXPECT_EQ(decode(GetParam().text), bytes_of(GetParam().plain));
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64Partial, ::testing::ValuesIn(kPartialCases));

TEST(Base64, RefusedArguments)
{
    char out[8];
    const u8 src[3] = {1, 2, 3};
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(vexo_base64_encode(src, out, -1), nullptr);
    EXPECT_STREQ(out, "");
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(vexo_base64_encode(nullptr, out, 3), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(vexo_base64_encode(src, nullptr, 3), nullptr);
    EXPECT_EQ(vexo_base64_encode(nullptr, out, 0), out);
    EXPECT_STREQ(out, "");

    u8 bytes[3];
    EXPECT_EQ(vexo_base64_decode(nullptr, bytes), 0);
    EXPECT_EQ(vexo_base64_decode("Zm9v", nullptr), 0);
    EXPECT_STREQ(base64char, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

}  // namespace
