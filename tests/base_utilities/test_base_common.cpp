// The shared helpers: case-folding comparison, hex, reverse search, byte
// sort, version and MAC texts, random numbers and reference-counted buffers.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mem_pool.h"
#include "scripted_system.h"
#include "uni_base.h"

namespace
{

// Results are checked by sign, because the table covers order and equality but not magnitude. A
// count of 0 still compares one character, so "ab" against "aC" gives 0 although the second
// characters differ.
TEST(Strings, CaseFoldingCompare)
{
    struct Case {
        const char *a;
        const char *b;
        u32 n;
        int sign;
    };
    // "[" and "{" differ by 0x20, just as upper and lower case letters do, so folding by that bit
    // alone would wrongly make them equal. 0xE9 and 0xC9 are the same kind of pair outside ASCII.
    constexpr Case cases[] = {
        {"Smart", "SMART", 5, 0}, {"SmartX", "SMARTY", 5, 0}, {"a", "A", 1, 0},   {"a", "B", 1, -1},
        {"b", "A", 1, 1},         {"ab", "aC", 0, 0},         {"xa", "xb", 0, 0},  // at least one character
        {"ab", "ab", 10, 0},      {"ab", "abc", 10, -1},      {"[", "{", 1, -1},   // only A-Z fold
        {"\xe9", "\xc9", 1, 1},                                                    // bytes compare unsigned
    };
    for (const Case &c : cases) {
        const i32 rc = vexo_strncasecmp(c.a, c.b, c.n);
        EXPECT_EQ((rc > 0) - (rc < 0), c.sign) << c.a << " vs " << c.b << " n " << c.n;
    }
    EXPECT_EQ(vexo_strncasecmp("a", "B", 1), -1);
    const char *same = "same";
    EXPECT_EQ(vexo_strncasecmp(same, same, 100), 0);

    EXPECT_EQ(uni_strcmp("abc", "abc"), 0);
    EXPECT_EQ(uni_strcmp("abc", "abd"), -1);
    EXPECT_EQ(uni_strcmp("abd", "abc"), 1);
    // As a signed char 0xFF would be -1 and sort before 'a'; the expected 1 needs an unsigned
    // comparison.
    EXPECT_EQ(uni_strcmp("\xff", "a"), 1);
    EXPECT_EQ(uni_strcmp("", "a"), -1);
}

TEST(Strings, Hex)
{
    // Two bytes need four digits and a terminator, which fills this array exactly.
    char text[5] = "zzzz";
    const u8 bytes[] = {0x0A, 0xFF};
    hex2str(text, bytes, 2);
    EXPECT_STREQ(text, "0AFF");
    // A length of 0 still writes the terminator, otherwise "0AFF" from the call before would
    // remain.
    hex2str(text, bytes, 0);
    EXPECT_STREQ(text, "");

    u8 out[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(ascs2hex(out, "0aff", 4), 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    // The 0x55 fill tells a byte left alone from one written as 0. Three digits make 3 / 2 = 1
    // byte, so out[1] must keep the fill.
    memset(out, 0x55, sizeof(out));
    ascs2hex(out, "0af", 3);  // the odd digit is dropped
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x55);
    ascs2hex(out, "g1", 2);  // non-digits count as 0
    EXPECT_EQ(out[0], 0x01);

    EXPECT_EQ(asc2hex('7'), 7);
    EXPECT_EQ(asc2hex('c'), 12);
    EXPECT_EQ(asc2hex('C'), 12);
    EXPECT_EQ(asc2hex('g'), 0);
}

// The second argument is how many characters to skip at the end, and the result is an index from
// the start. In "a/b/c" a skip of 2 starts at index 2 and finds the slash at 1, while a skip of 1
// starts on the slash at 3. A start outside the text, an empty text or a null gives -1; a
// character that does not occur gives -2.
TEST(Strings, ReverseFind)
{
    EXPECT_EQ(str_revr_find_ch("a/b/c", 0, '/'), 3);
    EXPECT_EQ(str_revr_find_ch("a/b/c", 2, '/'), 1);
    EXPECT_EQ(str_revr_find_ch("a/b/c", 1, '/'), 3);
    EXPECT_EQ(str_revr_find_ch("a/b/c", 5, '/'), -1);
    EXPECT_EQ(str_revr_find_ch("a/b/c", -1, '/'), -1);  // would start past the end
    EXPECT_EQ(str_revr_find_ch("abc", 0, '/'), -2);
    EXPECT_EQ(str_revr_find_ch("", 0, '/'), -1);
    EXPECT_EQ(str_revr_find_ch(nullptr, 0, '/'), -1);
}

// The first argument picks the order: 0 sorts descending, 1 ascending. Duplicates are kept, and
// 255 sorts as the largest value, so bytes compare unsigned.
TEST(Strings, ByteSort)
{
    u8 desc[] = {3, 1, 2};
    EXPECT_EQ(byte_sort(0, desc, 3), 0);
    EXPECT_EQ(std::vector<u8>(desc, desc + 3), (std::vector<u8>{3, 2, 1}));
    u8 asc[] = {3, 1, 2, 255, 0, 2};
    byte_sort(1, asc, 6);
    EXPECT_EQ(std::vector<u8>(asc, asc + 6), (std::vector<u8>{0, 1, 2, 2, 3, 255}));
    byte_sort(1, asc, 0);
    byte_sort(1, asc, -4);
}

// The copy belongs to the caller and goes back through Free; a null text gives null instead of an
// empty copy.
TEST(Strings, Duplicate)
{
    char *copy = mm_strdup("gateway");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "gateway");
    Free(copy);
    EXPECT_EQ(mm_strdup(nullptr), nullptr);
}

// A version is one to three groups of digits with single dots between them and nothing before or
// after. Length counts too: eight digits alone pass and nine fail.
TEST(Strings, VersionTexts)
{
    for (const char *ok : {"1.0.0", "40.00", "2.2", "12345678", "0", "1234567.12", "1.2.3"}) {
        EXPECT_EQ(is_valid_version(ok), 1) << ok;
    }
    for (const char *bad : {"", "1..2", ".1", "1.", "1.2.3.4", "1.0.0.0", "1.0.0a", "123456789",
                            "12345678.123", "1.0.0-beta", " 1.0"}) {
        EXPECT_EQ(is_valid_version(bad), 0) << bad;
    }
    EXPECT_EQ(is_valid_version(nullptr), 0);
}

// Twelve bare digits and six pairs with a separator are both accepted, and the separator can be
// any character, even 'x'. The sixteen characters of the first refused text fit neither form.
TEST(Strings, MacTexts)
{
    const u8 expected[6] = {0x02, 0x00, 0x5e, 0x10, 0xAB, 0xcd};
    for (const char *text : {"02005e10abcd", "02:00:5e:10:ab:cd", "02-00-5E-10-AB-CD", "02x00x5ex10xabxcd"}) {
        u8 mac[6] = {};
        EXPECT_EQ(string2mac(text, mac), 0) << text;
        EXPECT_EQ(memcmp(mac, expected, 6), 0) << text;
    }
    u8 mac[6] = {};
    EXPECT_EQ(string2mac("02005e10abcd1234", mac), -1);
    EXPECT_EQ(string2mac("", mac), -1);
    EXPECT_EQ(string2mac("zz005e10abcd", mac), 0);  // non-digits count as 0
    EXPECT_EQ(mac[0], 0);
}

TEST(Random, WholeBytesFromThePlatform)
{
    vexo_test::scripted_system_install();
    // The first draw becomes the top byte, so the result does not depend on the machine's byte
    // order.
    vexo_test::script_random({0x12, 0x34, 0x56, 0x78});
    EXPECT_EQ(uni_random(), 0x12345678u);
    // Each draw gives one hex digit from its low four bits: 16 wraps to '0', 250 (0xFA) gives 'a'
    // and 31 (0x1F) gives 'f'.
    vexo_test::script_random({0, 9, 10, 15, 16, 255, 250, 31});
    char text[10];
    memset(text, '#', sizeof(text));
    EXPECT_EQ(uni_random_string(text, 8), 0);
    EXPECT_EQ(std::string(text, 10), "09af0faf##");  // nothing after the 8 characters
    for (u32 range : vexo_test::random_ranges()) {
        EXPECT_EQ(range, 256u);
    }
    // Four draws for the number and eight for the string, one byte each.
    EXPECT_EQ(vexo_test::random_ranges().size(), 12u);
    EXPECT_EQ(uni_random_string(nullptr, 4), -2);
    vexo_test::scripted_system_uninstall();

    // From the real source every hex digit turns up.
    char many[512];
    // With even draws, a given digit is missing from 512 characters with a chance of (15/16)^512,
    // about 5e-15, so this check does not fail by luck.
    uni_random_string(many, sizeof(many));
    for (const char c : std::string("0123456789abcdef")) {
        EXPECT_NE(memchr(many, c, sizeof(many)), nullptr) << c;
    }
    u32 ored = 0;
    // A bit that is stuck at 0 stays clear in the union, while a random one stays clear through 64
    // draws with a chance of 2^-64.
    for (int i = 0; i < 64; ++i) {
        ored |= uni_random();
    }
    EXPECT_EQ(ored, 0xFFFFFFFFu);
}

TEST(RefCounted, CopiedDataLivesInTheHeader)
{
    char data[] = "report";
    rfc_data_s *rfc = cr_rfc_data(data, sizeof(data), 1, 2);
    ASSERT_NE(rfc, nullptr);
    EXPECT_EQ(rfc->copy, 1u);
    EXPECT_EQ(rfc->ref_cnt, 2u);
    EXPECT_EQ(rfc->len, sizeof(data));
    // Header and copy share one allocation, so a single free releases both.
    EXPECT_EQ(rfc->data, static_cast<void *>(rfc + 1));
    data[0] = 'X';
    EXPECT_STREQ(static_cast<char *>(rfc->data), "report");
    put_rfc_data(rfc);
    EXPECT_EQ(rfc->ref_cnt, 1u);
    put_rfc_data(rfc);  // frees; the sanitizer reports any leak or double free
}

TEST(RefCounted, OwnedDataIsFreedWithTheLastReference)
{
    auto *block = static_cast<char *>(Malloc(32));
    ASSERT_NE(block, nullptr);
    strcpy(block, "owned");
    // With copy 0 the object takes over the block, so the test must not free it itself.
    rfc_data_s *rfc = cr_rfc_data(block, 32, 0, 1);
    ASSERT_NE(rfc, nullptr);
    EXPECT_EQ(rfc->copy, 0u);
    EXPECT_EQ(rfc->data, static_cast<void *>(block));
    // The count goes from 1 to 2 here, so it takes both puts below to release the block and its
    // header.
    get_rfc_data(rfc);
    EXPECT_EQ(rfc->ref_cnt, 2u);
    put_rfc_data(rfc);
    put_rfc_data(rfc);

    rfc_data_s *other = cr_rfc_data(mm_strdup("x"), 2, 7, 5);  // any copy other than 1 takes over
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->copy, 0u);
    // Five references were granted, yet this one call is the only release; put_rfc_data would have
    // to be called five times.
    del_rfc_data(other);

    EXPECT_EQ(cr_rfc_data(nullptr, 4, 1, 1), nullptr);
    EXPECT_EQ(cr_rfc_data(block, 0, 1, 1), nullptr);
    get_rfc_data(nullptr);
    put_rfc_data(nullptr);
    del_rfc_data(nullptr);
}

TEST(RefCounted, HoldersOnTwoThreadsDropTogether)
{
    for (int round = 0; round < 100; ++round) {
        char data[64];
        memset(data, round, sizeof(data));
        rfc_data_s *rfc = cr_rfc_data(data, sizeof(data), 1, 2);
        ASSERT_NE(rfc, nullptr);
        std::atomic<int> go{0};
        // Each holder announces itself and waits for the other, so both puts start as close
        // together as possible. Exactly one of them may see the last reference and free; the
        // rounds repeat the race a hundred times.
        auto holder = [&] {
            ++go;
            while (go.load() < 2) {
                std::this_thread::yield();
            }
            put_rfc_data(rfc);
        };
        std::thread a(holder);
        std::thread b(holder);
        a.join();
        b.join();
    }
}

}  // namespace
