// The record layer reading stored records: the input is stored as a value
// through the key-value front and read back as a typed record and as a
// device key record.
//
// What must hold: a record that parses renders to a text that parses into
// the same field values; a device key that reads back is written and read
// again unchanged; nothing reads or writes outside its buffers.
//
// FUZZ_WRITE_SEEDS=<dir> writes records rendered by the layer itself.
#include <string>
#include <vector>

#include "fuzz_kvs.h"
#include "kvs.h"
#include "vexo_ws_db.h"

namespace {

// One variable of every field type, with text and byte buffers of a few
// sizes, as a service's record would have them.
struct Record {
    i8 i8v = 0;
    u8 u8v = 0;
    i16 i16v = 0;
    u16 u16v = 0;
    i32 i32v = 0;
    i32 flag = 0;
    char text[24] = {};
    char one[1] = {};
    u8 blob[10] = {};
    u8 big[48] = {};
    wd_utils_field_s fields[10];

    Record()
        : fields{
              {"i8", WD_FT_INT8, &i8v, 1},      {"u8", WD_FT_UINT8, &u8v, 1},
              {"i16", WD_FT_INT16, &i16v, 2},   {"u16", WD_FT_UINT16, &u16v, 2},
              {"i32", WD_FT_INT32, &i32v, 4},   {"on", WD_FT_BOOL, &flag, 4},
              {"ssid", WD_FT_TEXT, text, sizeof(text)}, {"none", WD_FT_TEXT, one, sizeof(one)},
              {"mac", WD_FT_BYTES, blob, sizeof(blob)}, {"cert", WD_FT_BYTES, big, sizeof(big)},
          }
    {
    }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    bool same_values(const Record &o) const
    {
        for (size_t i = 0; i < 10; ++i) {
            if (fields[i].len != o.fields[i].len) {
                return false;
            }
        }
        return i8v == o.i8v && u8v == o.u8v && i16v == o.i16v && u16v == o.u16v && i32v == o.i32v &&
               (flag != 0) == (o.flag != 0) && strcmp(text, o.text) == 0 && one[0] == o.one[0] &&
               memcmp(blob, o.blob, sizeof(blob)) == 0 && memcmp(big, o.big, sizeof(big)) == 0;
    }
};

void open_store_once()
{
    static bool open = false;
    if (!open) {
        fuzz::fresh_file_system();
        fuzz::check(kvs_init(fuzz::kStoreDir, fuzz::kStoreKey, 16) == 0, "the store does not open");
        open = true;
    }
    fuzz::deterministic_platform();
}

void typed_record(const u8 *data, size_t size)
{
    if (kvs_write("rec", data, static_cast<u32>(size)) != 0) {
        return;
    }
    Record first;
    if (wd_utils_serialize_restore("rec", first.fields, 10) != 0) {
        return;
    }
    char *text = nullptr;
    i32 len = 0;
    fuzz::check(wd_utils_serialize(first.fields, 10, &text, &len) == 0, "a parsed record does not render");
    fuzz::check(len >= 0 && strlen(text) == static_cast<size_t>(len), "the rendered length is not the text's");
    Record second;
    // The second record's byte fields expect what the first one rendered.
    second.fields[8].len = first.fields[8].len;
    second.fields[9].len = first.fields[9].len;
    fuzz::check(wd_utils_deserialize(text, second.fields, 10) == 0, "a rendered record does not parse");
    fuzz::check(first.same_values(second), "a record changes through rendering and parsing");
    wd_utils_free_outbuf(text);
}

void key_record(const u8 *data, size_t size)
{
    if (kvs_write("encrypt-dev", data, static_cast<u32>(size)) != 0) {
        return;
    }
    u8 key[16];
    if (wd_encrypt_if_read("dev", key) != 0) {
        return;
    }
    fuzz::check(wd_encrypt_if_write("dev", key) == 0, "a key that was read cannot be written");
    u8 again[16];
    fuzz::check(wd_encrypt_if_read("dev", again) == 0 && memcmp(key, again, 16) == 0,
                "a written key does not read back");
}

}  // namespace

namespace fuzz_target {

void run(const u8 *data, size_t size)
{
    open_store_once();
    // Every input meets the same, empty store.
    kvs_format();
    typed_record(data, size);
    key_record(data, size);
}

void write_seeds(const std::string &d)
{
    open_store_once();
    Record r;
    r.i8v = -5;
    r.u8v = 200;
    r.i16v = -30000;
    r.u16v = 65000;
    r.i32v = -2000000000;
    r.flag = 1;
    strcpy(r.text, "Caf\xc3\xa9 \"net\"\\\t1");
    memcpy(r.blob, "\x01\x02\x03\xfe\xff\x00\x10\x20\x30\x40", 10);
    memset(r.big, 0xA5, sizeof(r.big));
    char *text = nullptr;
    i32 len = 0;
    wd_utils_serialize(r.fields, 10, &text, &len);
    fuzz::put_file(d + "record", std::string(text, static_cast<size_t>(len)));
    wd_utils_free_outbuf(text);
    Record empty;
    empty.fields[8].len = 0;
    wd_utils_serialize(empty.fields, 10, &text, &len);
    fuzz::put_file(d + "empty_record", std::string(text, static_cast<size_t>(len)));
    wd_utils_free_outbuf(text);
    const u8 key[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    wd_encrypt_if_write("dev", key);
    u8 *value = nullptr;
    u32 n = 0;
    wd_common_read("encrypt-dev", &value, &n);
    const std::string stored(reinterpret_cast<char *>(value), n);
    wd_common_free_data(value);
    fuzz::put_file(d + "key_record", stored);
    fuzz::put_file(d + "legacy_key_record", stored.substr(0, stored.size() - 1));
}

}  // namespace fuzz_target
