// A recursive-descent reader of RFC 8259 that only says yes or no.
#include "json_shape.h"

#include <cstring>

#include "vexo_types.h"

namespace vexo::protocol {
namespace {

// Walks a text once, left to right, and reports whether it is a single JSON object, keeping
// nothing of what it reads. object_text() starts the descent; value() picks a reader by the first
// byte, and object() and array() call value() again for their members. All of them share the
// cursor p_, which never backs up, so a false from any reader ends the whole check.
class Reader {
public:
    Reader(const char *p, size_t n) : p_(p), end_(p + n) {}

    bool object_text()
    {
        skip_space();
        if (!object(0)) {
            return false;
        }
        skip_space();
        // Anything left after the closing brace refuses the text: "{} x" stops at the x.
        return p_ == end_;
    }

private:
    bool more() const { return p_ < end_; }
    bool eat(char c)
    {
        if (more() && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void skip_space()
    {
        while (more() && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool value(unsigned depth)
    {
        skip_space();
        if (!more()) {
            return false;
        }
        switch (*p_) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        // Any other first byte goes to number(), which refuses it unless it is a minus sign or a
        // digit.
        default:
            return number();
        }
    }

    bool word(const char *w)
    {
        const size_t n = strlen(w);
        // The length is compared first because the text need not end in a NUL, so memcmp must not
        // run past end_.
        if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, w, n) != 0) {
            return false;
        }
        p_ += n;
        return true;
    }

    bool digits()
    {
        const char *start = p_;
        while (more() && is_digit(*p_)) {
            ++p_;
        }
        return p_ != start;
    }

    bool number()
    {
        eat('-');
        // After a leading 0 no more digits are taken: in "01" the 1 stays unread, and the caller
        // refuses it where it expects a comma or a closing bracket.
        if (eat('0')) {
            // No leading zeros.
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) {
            return false;
        }
        if (more() && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            // At most one sign is taken, so "1e+-5" fails in digits().
            if (!eat('+')) {
                eat('-');
            }
            return digits();
        }
        return true;
    }

    // Plain runs of a string (most of a report's text) are read 16 bytes a
    // step: whether any is a quote, a backslash or a control character. The
    // compiler's vector extension gives SIMD where the target has it.
    using Lanes = u8 __attribute__((vector_size(16)));
    static constexpr size_t kLanes = sizeof(Lanes);

    static bool special16(const char *p)
    {
        Lanes v;
        // The copy lets p have any alignment. Each lane of hit becomes all ones or zero, so one
        // set bit in either half means a special byte.
        memcpy(&v, p, sizeof(v));
        const auto hit = (v == '"') | (v == '\\') | (v < 0x20);
        u64 halves[2];
        memcpy(halves, &hit, sizeof(halves));
        return (halves[0] | halves[1]) != 0;
    }

    bool string()
    {
        ++p_;  // the opening quote
        for (;;) {
            // A block with a special byte is left to the code below, which steps bytewise up to
            // it; so is a tail under 16 bytes.
            while (static_cast<size_t>(end_ - p_) >= kLanes && !special16(p_)) {
                p_ += kLanes;
            }
            if (!more()) {
                return false;
            }
            // Unsigned, so that bytes from 0x80 up are not taken for control characters where char
            // is signed.
            const auto c = static_cast<unsigned char>(*p_++);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\' && !escape()) {
                return false;
            }
        }
    }

    // What follows a backslash.
    bool escape()
    {
        if (!more()) {
            return false;
        }
        const char e = *p_++;
        if (e == 'u') {
            for (int i = 0; i < 4; ++i) {
                if (!more() || !is_hex(*p_++)) {
                    return false;
                }
            }
            return true;
        }
        // strchr also finds the terminating NUL, so a NUL after the backslash has to be refused
        // separately.
        return e != '\0' && strchr("\"\\/bfnrt", e) != nullptr;
    }

    bool array(unsigned depth)
    {
        // Bounds the recursion, and with it the stack a hostile nesting can use.
        if (depth > kMaxJsonDepth) {
            return false;
        }
        ++p_;  // [
        skip_space();
        if (eat(']')) {
            return true;
        }
        for (;;) {
            // A comma must be followed by a value: in "[1,]" value() meets the ] and fails.
            if (!value(depth)) {
                return false;
            }
            skip_space();
            if (eat(']')) {
                return true;
            }
            if (!eat(',')) {
                return false;
            }
        }
    }

    bool object(unsigned depth)
    {
        // The brace is tested here because object_text() calls without looking at the first byte.
        if (depth > kMaxJsonDepth || !eat('{')) {
            return false;
        }
        skip_space();
        if (eat('}')) {
            return true;
        }
        for (;;) {
            skip_space();
            if (!more() || *p_ != '"' || !string()) {
                return false;
            }
            skip_space();
            if (!eat(':') || !value(depth)) {
                return false;
            }
            skip_space();
            if (eat('}')) {
                return true;
            }
            if (!eat(',')) {
                return false;
            }
        }
    }

    // Borrowed from the caller, whose text must outlive the Reader.
    const char *p_;
    const char *end_;
};

}  // namespace

bool is_json_object(const char *text, size_t len) { return text != nullptr && Reader(text, len).object_text(); }

}  // namespace vexo::protocol
