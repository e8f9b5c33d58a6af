// The cloud timer list on arbitrary text: the first byte chooses a stored
// "timer_arr" (loaded as at start-up) or a cloud content page. A stored
// list prints back to a text that loads to the same text again, whatever
// entries it had to skip.
//
// FUZZ_WRITE_SEEDS=<dir> writes a stored list of both kinds and a page.
#include <cjson/cJSON.h>

#include <fstream>
#include <string>

#include "fuzz_quiet_runtime.h"
#include "fuzz_util.h"
#include "timer_task_priv.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    fuzz::quiet_runtime();
    if (size == 0) {
        return;
    }
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    if ((data[0] & 1) != 0) {
        fuzz::check(timer_task::page_tasks(text, len) >= 0, "negative task count");
        return;
    }
    timer_task::load_stored(text, len);
    char *first = timer_task::stored_form();
    fuzz::check(first != nullptr, "no stored form");
    cJSON *parsed = cJSON_Parse(first);
    fuzz::check(parsed != nullptr, "stored form is not JSON");
    cJSON_Delete(parsed);
    timer_task::load_stored(first, strlen(first));
    char *second = timer_task::stored_form();
    fuzz::check(second != nullptr && strcmp(first, second) == 0, "stored form does not round-trip");
    cJSON_free(first);
    cJSON_free(second);
    timer_task::load_stored("", 0);
}

void write_seeds(const std::string &dir)
{
    std::ofstream(dir + "stored") << std::string(1, '\0')
                                  << R"({"lastFetchTime":42,"cnt":2,"arr":[)"
                                     R"({"last_time":0,"hour":7,"min":0,"loop":1,"y":0,"m":0,"d":62,"dps":"{\"1\":true}","id":"w1"},)"
                                     R"({"last_time":5,"hour":7,"min":0,"loop":0,"y":2030,"m":1,"d":7,"dps":"{\"2\":1}"}]})";
    std::ofstream(dir + "page") << std::string(1, '\1')
                                << R"({"timers":[{"id":"a","time":"07:00","loops":62,"dps":{"1":true}},)"
                                   R"({"id":"b","time":"12:30","loops":0,"date":"20300111","dps":{"2":5}}]})";
}

}  // namespace fuzz_target
