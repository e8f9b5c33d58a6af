// The console's line editor. Output is written as the terminal needs it to
// redraw: a character inserted inside the line rewrites the rest of the line
// and steps back with BS; a recalled history entry blanks the old line first.
#include "cli_editor.h"

#include <string.h>

#include "cli_cmd_table.h"

namespace vexo::cli
{
namespace
{

// Turns received bytes into an edited command line and runs it on Enter. cli_editor_feed passes
// each byte through cli_key_detect, whose state is kept in the handle, and sends the result to
// cli_insert_char or, through cli_key_app, to a key handler. The handlers share line, length and
// cursor, keep cursor <= length <= kLineMax, and rely on the terminal's cursor standing at the
// same place in the line. cli_editor_start has to run first, since it sets the prompt that every
// redraw prints.
constexpr char kPrompt[] = "vexo>";
constexpr char kNoCommand[] = "No command or file name";
constexpr char kBs = 8;
constexpr u8 kKeyBs = 8;
constexpr u8 kKeyTab = 9;
constexpr u8 kKeyCr = 13;
constexpr u8 kKeyEsc = 27;
constexpr u8 kKeyDel = 127;
// The arrow codes are the last letter of their escape sequence. They cannot be confused with a
// typed 'A' to 'D', which cli_key_detect delivers in ch with key 0.
constexpr u8 kKeyUp = 'A';
constexpr u8 kKeyDown = 'B';
constexpr u8 kKeyRight = 'C';
constexpr u8 kKeyLeft = 'D';
constexpr size_t kNameColumns = 20;
// "cmd" plus 17 spaces makes 20 columns, so the title lines up with the kNameColumns field of the
// rows.
constexpr size_t kTitlePad = 17;
constexpr size_t kTitleRule = 40;
constexpr size_t kMaxWrite = 0xFFFF;

void put(cli_handle_s *h, const char *text, size_t n)
{
    // The UART call takes a 16-bit length, so longer text goes out in pieces: 70000 bytes become
    // 65535 and 4465.
    while (n > 0) {
        const size_t chunk = n > kMaxWrite ? kMaxWrite : n;
        vexo_uart_write(h->uart, reinterpret_cast<const u8 *>(text), static_cast<u16>(chunk));
        text += chunk;
        n -= chunk;
    }
}

void put(cli_handle_s *h, const char *text)
{
    put(h, text, strlen(text));
}

void put_repeat(cli_handle_s *h, char c, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        put(h, &c, 1);
    }
}

void cli_print_prompt(cli_handle_s *h)
{
    put(h, "\r\n");
    put(h, h->prompt);
}

void cli_print_cmd_title(cli_handle_s *h)
{
    put(h, "\r\ncmd");
    put_repeat(h, ' ', kTitlePad);
    put(h, "\thelp\r\n");
    put_repeat(h, '-', kTitleRule);
}

// The name in a field of exactly 20 columns, then the help text.
void cli_print_cmd(cli_handle_s *h, const cli_cmd_s *row)
{
    // The cap keeps the unsigned subtraction below from wrapping: a 25-character name is cut to 20
    // and gets no padding.
    const size_t n = strnlen(row->name, kNameColumns);
    put(h, "\r\n");
    put(h, row->name, n);
    put_repeat(h, ' ', kNameColumns - n);
    put(h, "\t");
    put(h, row->help != nullptr ? row->help : "");
}

void cli_print_all_cmd(cli_handle_s *h)
{
    cli_print_cmd_title(h);
    cli_cmd_for_each([h](const cli_cmd_s *row) {
        cli_print_cmd(h, row);
        return true;
    });
    cli_print_prompt(h);
}

// ---- history ---------------------------------------------------------------

u16 slot_before(u16 slot)
{
    return slot == 0 ? kHistoryLines - 1 : slot - 1;
}
u16 slot_after(u16 slot)
{
    return slot >= kHistoryLines - 1 ? 0 : slot + 1;
}

// browse_pos is the number of entries older than the one on show; equal to count, it means nothing
// is recalled yet. browse_slot then already names the newest entry, so the first Up must not step
// back. With three entries in slots 0 to 2, successive Ups give slots 2, 1 and 0, and a fourth
// returns false.
bool cli_histroy_data_perv(cli_history_s *hs, const char **entry)
{
    if (hs->browse_pos == 0) {
        return false;
    }
    if (hs->browse_pos != hs->count) {
        hs->browse_slot = slot_before(hs->browse_slot);
    }
    --hs->browse_pos;
    *entry = hs->lines[hs->browse_slot];
    return true;
}

bool cli_histroy_data_next(cli_history_s *hs, const char **entry)
{
    // Down stops at the newest entry and does not bring back an empty line. The sum form also
    // covers an empty history, where count - 1 would be negative.
    if (hs->browse_pos + 1 >= hs->count) {
        return false;
    }
    hs->browse_slot = slot_after(hs->browse_slot);
    ++hs->browse_pos;
    *entry = hs->lines[hs->browse_slot];
    return true;
}

// Saves a terminated line unless it equals the newest entry; either way the
// next Up starts from the newest entry again.
void cli_histroy_data_save(cli_history_s *hs, const char *line, u16 length)
{
    auto rewind = [hs] {
        hs->browse_pos = hs->count;
        // write_slot is one past the newest entry. Before the first save it is 0 and this wraps to
        // 65535, which is never used as an index because browse_pos is 0 then.
        hs->browse_slot = static_cast<u16>(hs->write_slot - 1);
    };
    rewind();
    const char *newest = nullptr;
    // Fetching the newest entry this way moves browse_pos, hence the second rewind on a duplicate.
    if (cli_histroy_data_perv(hs, &newest) && strcmp(newest, line) == 0) {
        rewind();
        return;
    }
    // The wrap waits until the next save so that write_slot - 1 still names the newest entry after
    // the last slot is filled. Once the ring is full, the oldest line is overwritten.
    if (hs->write_slot >= kHistoryLines) {
        hs->write_slot = 0;
    }
    hs->browse_slot = hs->write_slot;
    if (hs->count < kHistoryLines) {
        ++hs->count;
    }
    hs->browse_pos = hs->count;
    // The extra byte is the terminator, which cli_enter_key writes before saving.
    memcpy(hs->lines[hs->write_slot], line, length + 1u);
    ++hs->write_slot;
}

// ---- keys ------------------------------------------------------------------

// Decodes one byte: true with a character (key 0) or a key code once the
// byte completes one. A sequence other than ESC '[' A-D loses the bytes that
// did not fit and the rest arrive as characters.
bool cli_key_detect(u8 *state, u8 byte, u8 *ch, u8 *key)
{
    switch (*state) {
        case 0:
            if (byte == kKeyCr || byte == kKeyBs || byte == kKeyDel || byte == kKeyTab) {
                *key = byte;
                return true;
            }
            if (byte == kKeyEsc) {
                *state = 1;
                return false;
            }
            *key = 0;
            *ch = byte;
            return true;
        // ESC '[' 'A' takes the state through 1 and 2 back to 0 and yields Up. ESC '[' '3' '~'
        // loses the '3' in state 2, and the '~' is then typed into the line.
        case 1:
            *state = byte == '[' ? 2 : 0;
            return false;
        default:
            *state = 0;
            if (byte >= kKeyUp && byte <= kKeyLeft) {
                *key = byte;
                return true;
            }
            return false;
    }
}

void cli_insert_char(cli_handle_s *h, u8 byte)
{
    // Bytes compare as signed, so 128-255 count as control bytes too.
    if (static_cast<i8>(byte) < 32 || h->length >= kLineMax) {
        return;
    }
    const char c = static_cast<char>(byte);
    if (h->cursor == h->length) {
        h->line[h->length++] = c;
        ++h->cursor;
        if (h->echo) {
            put(h, &c, 1);
        }
        return;
    }
    // Typing 'l' in "helo" with the cursor at 3 moves "o" right, writes "lo" and sends one BS,
    // leaving the cursor at 4 in "hello".
    memmove(&h->line[h->cursor + 1], &h->line[h->cursor], h->length - h->cursor);
    h->line[h->cursor] = c;
    ++h->length;
    put(h, &h->line[h->cursor], h->length - h->cursor);
    ++h->cursor;
    put_repeat(h, kBs, h->length - h->cursor);
}

void cli_backspace_key(cli_handle_s *h)
{
    if (h->length == 0 || h->cursor == 0) {
        return;
    }
    if (h->cursor == h->length) {
        --h->length;
        --h->cursor;
        h->line[h->length] = '\0';
        put(h, "\b \b");
        return;
    }
    // Backspace in "hello" with the cursor at 4 leaves "helo": BS, then "o", then a space to wipe
    // the stale last column, and two BS in all to return to column 3 of the line.
    --h->length;
    --h->cursor;
    memmove(&h->line[h->cursor], &h->line[h->cursor + 1], h->length - h->cursor);
    h->line[h->length] = '\0';
    put_repeat(h, kBs, 1);
    put(h, &h->line[h->cursor], h->length - h->cursor);
    put(h, " \b");
    put_repeat(h, kBs, h->length - h->cursor);
}

void cli_letf_key(cli_handle_s *h)
{
    if (h->cursor > 0) {
        put_repeat(h, kBs, 1);
        --h->cursor;
    }
}

void cli_right_key(cli_handle_s *h)
{
    if (h->cursor < h->length) {
        put(h, &h->line[h->cursor], 1);
        ++h->cursor;
    }
}

void cli_recall(cli_handle_s *h, const char *entry)
{
    put(h, "\r");
    // The width comes from the old line, so this has to run before length is replaced below.
    put_repeat(h, ' ', h->length + strlen(h->prompt));
    put(h, "\r");
    put(h, h->prompt);
    put(h, entry);
    const size_t n = strnlen(entry, kLineMax);
    memcpy(h->line, entry, n);
    h->line[n] = '\0';
    h->length = static_cast<u16>(n);
    h->cursor = h->length;
}

void cli_up_key(cli_handle_s *h)
{
    const char *entry = nullptr;
    if (cli_histroy_data_perv(&h->history, &entry)) {
        cli_recall(h, entry);
    }
}

void cli_down_key(cli_handle_s *h)
{
    const char *entry = nullptr;
    if (cli_histroy_data_next(&h->history, &entry)) {
        cli_recall(h, entry);
    }
}

void cli_enter_key(cli_handle_s *h)
{
    if (h->length == 0) {
        cli_print_prompt(h);
        return;
    }
    h->line[h->length] = '\0';
    // Saving comes before parsing, because cli_parse_buffer cuts the line up in place.
    cli_histroy_data_save(&h->history, h->line, h->length);
    cli_parse_buffer(h->line, &h->argc, h->argv);
    // The command runs here, so what it writes shows before the new prompt.
    if (cli_cmd_exec(h->argc, h->argv) != OPRT_OK) {
        cli_print_string(h, kNoCommand);
    }
    cli_print_prompt(h);
    // argv points into h->line, so the line is cleared only after the command has returned.
    h->length = 0;
    h->cursor = 0;
    memset(h->line, 0, sizeof(h->line));
}

bool name_starts_with(const cli_cmd_s *row, const char *text, size_t n)
{
    return strncmp(row->name, text, n) == 0;
}

// Completes a unique prefix, or lists the candidates, then redraws the line.
void cli_table_key(cli_handle_s *h)
{
    if (h->length == 0) {
        cli_print_all_cmd(h);
        return;
    }
    const char *text = h->line;
    const size_t n = h->length;
    u32 matches = 0;
    const cli_cmd_s *last = nullptr;
    // The whole line is the prefix, compared by length because it need not be terminated here.
    // "hello x" therefore does not match "hello", and a name registered twice counts as two
    // matches and is listed.
    cli_cmd_for_each([&](const cli_cmd_s *row) {
        if (name_starts_with(row, text, n)) {
            ++matches;
            last = row;
        }
        return true;
    });
    if (matches == 1) {
        // A name that cannot fit the line leaves the line as typed.
        const size_t name_len = strlen(last->name);
        if (name_len <= kLineMax) {
            memcpy(h->line, last->name, name_len);
            h->length = static_cast<u16>(name_len);
        }
    } else if (matches > 1) {
        cli_print_cmd_title(h);
        cli_cmd_for_each([&](const cli_cmd_s *row) {
            if (name_starts_with(row, text, n)) {
                cli_print_cmd(h, row);
            }
            return true;
        });
    }
    // The redraw leaves the terminal at the end of the line, so the cursor has to follow, even
    // when nothing matched.
    h->cursor = h->length;
    cli_print_prompt(h);
    put(h, h->line, h->length);
}

void cli_key_app(cli_handle_s *h, u8 key)
{
    switch (key) {
        case kKeyBs:
        case kKeyDel:
            cli_backspace_key(h);
            break;
        case kKeyTab:
            cli_table_key(h);
            break;
        case kKeyCr:
            cli_enter_key(h);
            break;
        case kKeyUp:
            cli_up_key(h);
            break;
        case kKeyDown:
            cli_down_key(h);
            break;
        case kKeyRight:
            cli_right_key(h);
            break;
        case kKeyLeft:
            cli_letf_key(h);
            break;
        default:
            break;
    }
}

}  // namespace

void cli_print_string(cli_handle_s *h, const char *text)
{
    // The line break comes first and none follows the text, since the prompt brings its own.
    put(h, "\r\n");
    put(h, text);
}

void cli_editor_start(cli_handle_s *h)
{
    // Only the prompt and echo are set here; history, line and key state must already be zero, as
    // the start-up code's memset leaves them.
    h->prompt = kPrompt;
    cli_print_prompt(h);
    h->echo = 1;
}

void cli_editor_feed(cli_handle_s *h, u8 byte)
{
    u8 ch = 0;
    u8 key = 0;
    if (!cli_key_detect(&h->key_state, byte, &ch, &key)) {
        return;
    }
    if (key != 0) {
        cli_key_app(h, key);
    } else {
        cli_insert_char(h, ch);
    }
}

// Splits at spaces in place, packing the words towards the front: "  a  bc" becomes "a", NUL,
// "bc", NUL with argc 2. The write index does not pass the read index while copying, so unread
// text survives. The argv entries point into line and last only as long as its contents.
void cli_parse_buffer(char *line, i32 *argc, char *argv[])
{
    size_t rd = 0;
    size_t wr = 0;
    i32 words = 0;
    for (;;) {
        while (line[rd] == ' ') {
            ++rd;
        }
        if (line[rd] == '\0') {
            break;
        }
        char *word = &line[wr];
        while (line[rd] != '\0' && line[rd] != ' ') {
            line[wr++] = line[rd++];
        }
        // Step over the separator before the terminator may overwrite it.
        if (line[rd] == ' ') {
            ++rd;
        }
        line[wr++] = '\0';
        // Words beyond kArgMax are still scanned but get no argv entry, and argc is capped to
        // match.
        if (words < kArgMax) {
            argv[words] = word;
        }
        ++words;
    }
    *argc = words < kArgMax ? words : kArgMax;
}

}  // namespace vexo::cli
