// A JSON text written straight into a fixed buffer, with the exact layout
// the cloud expects (member order, quoted decimals, an occasional ", "
// separator) and full escaping of every text, so that a user's quotes and
// backslashes arrive as written. Writing never runs past the buffer: it
// only counts on, and the caller asks whether the whole text fitted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vexo_types.h"

namespace vexo::httpc
{

class JsonOut
{
   public:
    // buf may be NULL (size 0) to measure a text.
    JsonOut(char *buf, u32 size);

    JsonOut &open();  // '{' as a value
    JsonOut &close();
    JsonOut &open_array();
    JsonOut &close_array();
    // A member's name; spaced writes ", " instead of "," before it.
    JsonOut &key(const char *name, bool spaced = false);
    // A string value of at most max bytes of text (for unterminated fields).
    JsonOut &str(const char *text, size_t max = SIZE_MAX);
    JsonOut &num(i64 value);
    JsonOut &quoted(i64 value);  // the number as a quoted decimal
    JsonOut &boolean(bool value);
    JsonOut &null();

    // The whole text's length, whether or not it fitted.
    size_t length() const { return pos_; }
    // The text fitted and leaves at least room bytes free (its NUL included).
    bool fits(u32 room) const { return pos_ + room <= size_; }

   private:
    void value();
    void number(i64 value_in, bool in_quotes);
    void push();
    void pop();
    void put(char c);
    void put(const char *text);

    static constexpr int kDepth = 8;
    char *buf_;
    u32 size_;
    size_t pos_ = 0;
    int depth_ = 0;
    u32 count_[kDepth] = {};
    bool after_key_ = false;
};

// The length of text written as a JSON string, quotes included.
size_t json_string_length(const char *text);

}  // namespace vexo::httpc
