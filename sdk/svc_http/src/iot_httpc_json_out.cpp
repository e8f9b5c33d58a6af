/*
 * Builds JSON text by appending one character at a time, with commas placed automatically. Openers
 * and scalar writers go through value(), which decides on a separator, and open() and open_array()
 * then start a fresh count for the new nesting level. key() does its own counting and raises
 * after_key_, so the value that follows adds no comma. Calls must therefore come in document
 * order, each key directly before its value.
 */
#include "iot_httpc_json_out.h"

#include <stdio.h>
#include <string.h>

namespace vexo::httpc
{

JsonOut::JsonOut(char *buf, u32 size) : buf_(buf), size_(buf == nullptr ? 0 : size)
{
    if (size_ > 0) {
        buf_[0] = '\0';
    }
}

void JsonOut::put(char c)
{
    // One byte is always kept for the NUL.
    if (pos_ + 1 < size_) {
        buf_[pos_] = c;
        buf_[pos_ + 1] = '\0';
    }
    ++pos_;
}

void JsonOut::put(const char *text)
{
    for (; *text != '\0'; ++text) {
        put(*text);
    }
}

void JsonOut::value()
{
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At depth 0 nothing is counted. In an array the first value sees 0 and writes no comma, the
    // second sees 1 and does.
    if (depth_ > 0 && count_[depth_]++ > 0) {
        put(',');
    }
}

void JsonOut::push()
{
    if (depth_ + 1 < kDepth) {
        count_[++depth_] = 0;
    }
}

void JsonOut::pop()
{
    if (depth_ > 0) {
        --depth_;
    }
}

JsonOut &JsonOut::open()
{
    value();
    put('{');
    push();
    return *this;
}

JsonOut &JsonOut::close()
{
    pop();
    put('}');
    return *this;
}

JsonOut &JsonOut::open_array()
{
    value();
    put('[');
    push();
    return *this;
}

JsonOut &JsonOut::close_array()
{
    pop();
    put(']');
    return *this;
}

JsonOut &JsonOut::key(const char *name, bool spaced)
{
    if (count_[depth_]++ > 0) {
        put(spaced ? ", " : ",");
    }
    put('"');
    put(name);
    put("\":");
    after_key_ = true;
    return *this;
}

JsonOut &JsonOut::str(const char *text, size_t max)
{
    value();
    put('"');
    // max is tested before the byte is read, so a full, unterminated field is not overrun.
    for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\b':
                put("\\b");
                break;
            case '\f':
                put("\\f");
                break;
            case '\n':
                put("\\n");
                break;
            case '\r':
                put("\\r");
                break;
            case '\t':
                put("\\t");
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    snprintf(esc, sizeof(esc), "\\u%04x", c);
                    put(esc);
                } else {
                    put(static_cast<char>(c));
                }
        }
    }
    put('"');
    return *this;
}

void JsonOut::number(i64 value_in, bool in_quotes)
{
    value();
    // The longest i64, -9223372036854775808, takes 20 characters and a NUL.
    char text[24];
    snprintf(text, sizeof(text), "%lld", static_cast<long long>(value_in));
    if (in_quotes) {
        put('"');
    }
    put(text);
    if (in_quotes) {
        put('"');
    }
}

JsonOut &JsonOut::num(i64 value_in)
{
    number(value_in, false);
    return *this;
}

JsonOut &JsonOut::quoted(i64 value_in)
{
    number(value_in, true);
    return *this;
}

JsonOut &JsonOut::boolean(bool v)
{
    value();
    put(v ? "true" : "false");
    return *this;
}

JsonOut &JsonOut::null()
{
    value();
    put("null");
    return *this;
}

size_t json_string_length(const char *text)
{
    // With size 0 nothing is stored; NULL counts as an empty text, giving 2 for the quotes.
    JsonOut counter(nullptr, 0);
    counter.str(text == nullptr ? "" : text);
    return counter.length();
}

}  // namespace vexo::httpc
