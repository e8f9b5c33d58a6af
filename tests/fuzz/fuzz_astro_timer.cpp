// Astronomical timers on arbitrary text: the first byte chooses the cloud's
// answer or a stored "astro_timer". Either way the table's stored form is
// JSON of its exact length, and reading it back gives the same form.
//
// FUZZ_WRITE_SEEDS=<dir> writes an answer of both kinds and a stored table.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "astro_timer_priv.h"
#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "mem_pool.h"

namespace fuzz_target
{

namespace
{

void release(astro_timer_table_s &t)
{
    for (char *&d : t.dps) {
        Free(d);
        d = nullptr;
    }
}

}  // namespace

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size == 0) {
        return;
    }
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    astro_timer_table_s table{};
    if ((data[0] & 1) != 0) {
        i32 code = 0;
        (void)astro::parse_answer(cJSON_ParseWithLength(text, len), &table, &code);
    } else {
        (void)astro::read_text(&table, text, len);
    }
    size_t first_len = 0;
    char *first = astro::stored_form(table, &first_len);
    fuzz::check(first != nullptr && strlen(first) == first_len, "stored form length");
    cJSON *parsed = cJSON_Parse(first);
    fuzz::check(parsed != nullptr, "stored form is not JSON");
    cJSON_Delete(parsed);
    astro_timer_table_s back{};
    fuzz::check(astro::read_text(&back, first, first_len) == 0, "stored form unreadable");
    size_t second_len = 0;
    char *second = astro::stored_form(back, &second_len);
    fuzz::check(second != nullptr && second_len == first_len && memcmp(first, second, first_len) == 0,
                "stored form does not round-trip");
    Free(first);
    Free(second);
    release(table);
    release(back);
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "answer") << std::string(1, '\1')
                                  << R"({"code":200,"data":{"sunrise":{"id":11,"status":1,"timers":[1893999600,0,1894086000],)"
                                     R"("dps":{"1":true}},"sunset":{"id":12,"status":0}}})";
    std::ofstream(dir + "stored") << std::string(1, '\0')
                                  << R"({"timestamp":4000000000,"index":3,"sunset":{"timers":[4000000000,4000086400],)"
                                     R"("id":2147483647,"status":1,"dps":{"2":false}}})";
}

}  // namespace fuzz_target
