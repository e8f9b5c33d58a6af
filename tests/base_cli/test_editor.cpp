// The console's line editor, fed byte by byte without a thread: every case
// compares the exact bytes written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_editor.h"
#include "console_env.h"
#include "fake_uart.h"

namespace
{

using vexo::cli::cli_handle_s;

using console_test::kNoCommand;
using console_test::kPrompt;
// The arrow keys arrive as three bytes each: ESC, "[" and a letter, which the editor has to
// collect over three feeds.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kRight = "\x1b[C";
const std::string kLeft = "\x1b[D";

std::string title()
{
    // The header of a listing: "cmd" plus 17 blanks fills a 20-character name column, as the rows
    // below do (set_alpha is 9 + 11, pad0 is 4 + 16).
    return "\r\ncmd" + std::string(17, ' ') + "\thelp\r\n" + std::string(40, '-');
}

// Redraw of a recalled history entry over a line of old_len characters.
std::string recall(size_t old_len, const std::string &entry)
{
    // The blanks must cover the old text and the five characters of "vexo>": recall(3, "one")
    // wipes 8 columns, returns to column 0 and writes "vexo>one".
    return "\r" + std::string(old_len + 5, ' ') + "\r" + "vexo>" + entry;
}

class Editor : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        h_ = std::make_unique<cli_handle_s>();
        h_->uart = uart_.dev();
        // The commands print to the same fake UART as the editor, so echo, command output and
        // prompt come back as one ordered string.
        console_test::set_command_uart(uart_.dev());
        vexo::cli::cli_editor_start(h_.get());
        // The start writes the first prompt. Taking it here leaves each test with only the bytes
        // of its own keys.
        EXPECT_EQ(take(), kPrompt);
    }

    void type(const std::string &keys)
    {
        for (char c : keys) {
            // The cast keeps bytes from 0x80 up as 128 to 255 where char is signed.
            vexo::cli::cli_editor_feed(h_.get(), static_cast<u8>(c));
        }
    }
    // Reading also clears, so every call returns just what was sent since the one before; a call
    // whose result is unused drops that output.
    std::string take()
    {
        std::string out = uart_.sent();
        uart_.clear_sent();
        return out;
    }
    std::string line() const { return std::string(h_->line, h_->length); }

    // Declared before h_ and therefore destroyed after it, since the handle keeps the device of
    // this UART.
    vexo_test::FakeUart uart_{100};
    std::unique_ptr<cli_handle_s> h_;
};

TEST_F(Editor, EnterRunsTheCommandWithItsWords)
{
    type(" echo  a   b c \r");
    // The typed characters are echoed as they are, while runs of blanks, also at both ends, yield
    // no empty words: four words remain.
    EXPECT_EQ(take(), " echo  a   b c " + std::string("\r\nargc=4 echo|a|b|c") + kPrompt);
    EXPECT_EQ(h_->length, 0);
    EXPECT_EQ(h_->cursor, 0);
    // The whole buffer has to be zero after Enter, not just the length.
    EXPECT_EQ(std::string(h_->line, sizeof(h_->line)), std::string(sizeof(h_->line), '\0'));
}

TEST_F(Editor, UnknownCommandsBlankLinesAndEmptyLines)
{
    type("nope x\r");
    EXPECT_EQ(take(), "nope x" + kNoCommand + kPrompt);
    type("   \r");
    EXPECT_EQ(take(), "   " + kNoCommand + kPrompt);
    type("\r");
    // Enter on an empty line gives a new prompt without looking for a command, unlike the three
    // blanks above.
    EXPECT_EQ(take(), kPrompt);
    // The blank line was still saved.
    type(kUp);
    EXPECT_EQ(take(), recall(0, "   "));
}

TEST_F(Editor, CrLfWorksLikeCr)
{
    type("echo\r\necho\r\n");
    const std::string once = "echo\r\nargc=1 echo" + kPrompt;
    // The LF after each CR must add nothing; if it counted as Enter, a further prompt would show
    // up between the two runs.
    EXPECT_EQ(take(), once + once);
}

TEST_F(Editor, BackspaceAtTheEnd)
{
    type("ab\b");
    // Erasing the last character takes three bytes: step back, overwrite with a blank, step back
    // again.
    EXPECT_EQ(take(), "ab\b \b");
    type("\x7f");
    EXPECT_EQ(take(), "\b \b");
    EXPECT_EQ(line(), "");
    type("\b\x7f");
    EXPECT_EQ(take(), "");
}

TEST_F(Editor, EditingInsideTheLine)
{
    type("ac" + kLeft + "b");
    // An insert writes the new character and the tail after it, then steps back over the tail:
    // "bc" and one "\b" leave the cursor at 2.
    EXPECT_EQ(take(), "ac\bbc\b");
    EXPECT_EQ(line(), "abc");
    EXPECT_EQ(h_->cursor, 2);

    // Insert "d" at column 2 of "abc", step left, delete the "b".
    type("d" + kLeft + "\b");
    // In order: "dc" and "\b" insert the d, "\b" is the Left, "\b" steps onto the b, "dc" moves
    // the tail up, " \b" wipes the leftover last column, and "\b\b" goes back over the tail to
    // column 1.
    EXPECT_EQ(take(), "dc\b" + std::string("\b") + "\b" + "dc" + " \b" + "\b\b");
    EXPECT_EQ(line(), "adc");
    EXPECT_EQ(h_->cursor, 1);

    type(kRight + kRight + kRight);
    // Right moves the terminal's cursor by writing the character under it again, hence "d" and
    // "c".
    EXPECT_EQ(take(), "dc");  // the third Right is at the end already
    EXPECT_EQ(h_->cursor, 3);
}

TEST_F(Editor, Column0IgnoresLeftAndBackspace)
{
    type("ab" + kLeft + kLeft);
    take();
    type(kLeft + "\b" + "\x7f");
    EXPECT_EQ(take(), "");
    EXPECT_EQ(line(), "ab");
    EXPECT_EQ(h_->cursor, 0);
}

TEST_F(Editor, FullLineIgnoresFurtherCharacters)
{
    const std::string hundred(100, 'k');
    type(hundred);
    EXPECT_EQ(take(), hundred);
    type("X");
    EXPECT_EQ(take(), "");
    type(kLeft + "Y");
    // Left still works on a full line, but an insert in the middle is refused like one at the end.
    EXPECT_EQ(take(), "\b");
    EXPECT_EQ(line(), hundred);
}

TEST_F(Editor, ControlAndHighBytesAreIgnored)
{
    type(std::string("\x01\x0a\x1f\x80\xc3\xff", 6));
    // A NUL needs the count form, as a string built from a literal would end before it.
    type(std::string(1, '\0'));
    EXPECT_EQ(take(), "");
    EXPECT_EQ(h_->length, 0);
}

TEST_F(Editor, EscapeSequences)
{
    // The VT Delete key: ESC [ 3 is lost, "~" is typed.
    type("\x1b[3~");
    EXPECT_EQ(take(), "~");
    // ESC and a byte other than "[" are both dropped.
    type("\x1bxy");
    EXPECT_EQ(take(), "y");
    EXPECT_EQ(line(), "~y");
}

TEST_F(Editor, HistoryStoresARepeatedLineOnce)
{
    type("one\rtwo\rtwo\r");
    take();
    type(kUp);
    // The second "two" equals the newest entry and is not stored again, so the next Up already
    // reaches "one".
    EXPECT_EQ(take(), recall(0, "two"));
    type(kUp);
    EXPECT_EQ(take(), recall(3, "one"));
    type(kUp);
    EXPECT_EQ(take(), "");
    type(kDown);
    EXPECT_EQ(take(), recall(3, "two"));
    type(kDown);
    // Down at the newest entry neither writes nor clears: the recalled text stays in the line.
    EXPECT_EQ(take(), "");
    EXPECT_EQ(line(), "two");
    EXPECT_EQ(h_->cursor, 3);
}

TEST_F(Editor, HistoryKeepsTheEightNewestLines)
{
    for (int i = 1; i <= 9; ++i) {
        type("line" + std::to_string(i) + "\r");
    }
    take();
    std::string shown;
    for (int i = 9; i >= 2; --i) {
        type(kUp);
        shown = take();
        // Each entry is five characters long, so the end of the redraw is the entry itself.
        EXPECT_EQ(shown.substr(shown.size() - 5), "line" + std::to_string(i));
    }
    type(kUp);  // line1 is gone
    EXPECT_EQ(take(), "");
    // The refused Up left the position at line2, so the first Down shows line3.
    for (int i = 3; i <= 9; ++i) {
        type(kDown);
        shown = take();
        EXPECT_EQ(shown.substr(shown.size() - 5), "line" + std::to_string(i));
    }
    type(kDown);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(line(), "line9");
}

TEST_F(Editor, DownRightAfterEnterOrOneUpDoesNothing)
{
    type("first\rsecond\r");
    take();
    type(kDown);
    EXPECT_EQ(take(), "");
    type(kUp + kDown);
    // Only the Up redraws; the Down after it has nothing newer to show.
    EXPECT_EQ(take(), recall(0, "second"));
    EXPECT_EQ(line(), "second");
    // Enter on a recalled line runs it and stores nothing new.
    type("\r" + kUp + kUp);
    // The recalled text is not echoed again by Enter. The second Up reaches "first", which shows
    // that "second" was not stored twice, and wipes its 6 characters.
    EXPECT_EQ(take(), kNoCommand + kPrompt + recall(0, "second") + recall(6, "first"));
}

TEST_F(Editor, TabCompletesAUniquePrefix)
{
    type("ec\t");
    EXPECT_EQ(take(), "ec" + kPrompt + "echo");
    EXPECT_EQ(line(), "echo");
    EXPECT_EQ(h_->cursor, 4);
    type(" x\r");
    EXPECT_EQ(take(), " x\r\nargc=2 echo|x" + kPrompt);

    // From the middle of the line the whole typed text is the prefix.
    type("ec" + kLeft + "\t");
    // The cursor stood between "e" and "c"; completion replaces the line and puts the cursor at
    // its end.
    EXPECT_EQ(take(), "ec\b" + kPrompt + "echo");
    EXPECT_EQ(h_->cursor, 4);
}

TEST_F(Editor, TabListsSeveralMatchesAndKeepsTheLine)
{
    type("set_\t");
    EXPECT_EQ(take(), "set_" + title() + "\r\nset_alpha" + std::string(11, ' ') + "\talpha setter" +
                          "\r\nset_beta" + std::string(12, ' ') + "\tbeta setter" + kPrompt + "set_");
    EXPECT_EQ(line(), "set_");

    // Static slots first, then the heap list from its head.
    type("\b\b\b\bpad\t");
    const std::string out = take();
    // Cutting after the title skips the echo of the backspaces and of "pad".
    const std::string rows = out.substr(out.find(title()) + title().size());
    std::string expected;
    for (const char *pad : {"pad0", "pad1", "pad2", "pad3", "pad4", "pad5", "pad7", "pad6"}) {
        expected += "\r\n" + std::string(pad) + std::string(16, ' ') + "\tp";
    }
    EXPECT_EQ(rows, expected + kPrompt + "pad");
}

TEST_F(Editor, TabWithoutMatchRedrawsTheLine)
{
    type("qq\t");
    EXPECT_EQ(take(), "qq" + kPrompt + "qq");
    EXPECT_EQ(line(), "qq");
}

TEST_F(Editor, TabOnAnEmptyLineListsEverything)
{
    type("\t");
    EXPECT_EQ(take(), title() + console_test::listing_rows() + kPrompt);
    EXPECT_EQ(h_->length, 0);
}

TEST_F(Editor, TabNeverCompletesPastTheLine)
{
    // The only name starting with "zz" has 120 characters: the line stays.
    type("zz\t");
    // The match is unique, yet its name would not fit into the 100 characters of a line, so prompt
    // and line are just redrawn.
    EXPECT_EQ(take(), "zz" + kPrompt + "zz");
    EXPECT_EQ(line(), "zz");
    // A prefix longer than a name never matches it.
    type(std::string(98, 'z'));
    take();
    type("\t");
    EXPECT_EQ(take(), kPrompt + std::string(100, 'z'));
    EXPECT_EQ(h_->length, 100);
}

struct ParseCase {
    const char *line;
    std::vector<std::string> words;
};

TEST(ParseBuffer, SplitsAtBlanksAndKeepsEightWords)
{
    const ParseCase cases[] = {
        {"  a  b   c  ", {"a", "b", "c"}},
        {"single", {"single"}},
        {"1 2 3 4 5 6 7 8 9 10", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"tab\tis not a blank", {"tab\tis", "not", "a", "blank"}},
    };
    for (const ParseCase &c : cases) {
        char line[101] = {};
        // The parser writes into its buffer, so it gets a copy of the literal.
        snprintf(line, sizeof(line), "%s", c.line);
        i32 argc = -1;
        char *argv[8] = {};
        vexo::cli::cli_parse_buffer(line, &argc, argv);
        ASSERT_EQ(argc, static_cast<i32>(c.words.size())) << c.line;
        for (i32 i = 0; i < argc; ++i) {
            EXPECT_EQ(argv[i], c.words[i]) << c.line;
        }
        // The words are compacted at the start of the buffer.
        EXPECT_EQ(argv[0], line);
    }

    char blanks[] = "    ";
    // A marker pointer: with no words argc must drop from 5 to 0 while argv[0] stays as it was.
    char *untouched = blanks + 2;
    char *argv[8] = {untouched};
    i32 argc = 5;
    vexo::cli::cli_parse_buffer(blanks, &argc, argv);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], untouched);
}

}  // namespace
