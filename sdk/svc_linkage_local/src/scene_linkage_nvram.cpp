// Stored rules: one record per rule ("sclnk_" and the id) holding its JSON
// text, and three bookkeeping values as 30-byte decimal texts. Loading reads
// every rule record back through the rule parser.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "mem_pool.h"
#include "scene_linkage_priv.h"
#include "uni_log.h"
#include "vexo_ws_db.h"

namespace
{

// Maps a rule type to its storage keys and moves rule texts and bookkeeping values through the
// wd_common calls. A type without keys has no storage, and its requests fail or do nothing.
// Loading runs once per parse status: it reinitialises the module, checks the real count, scans
// the records through the rule parser, hands the collected ids to __update_ruleId and sets the
// status to 1. Resetting the stored data puts the status back to 0, so that the next load reads
// again.
struct RuleTypeKeys {
    const char *prefix;
    const char *rule_fmt;
    const char *total;
    const char *real;
    const char *modify;
};

// Indexed by rule type, so the order of rows matters. The null row marks type 1 as having no
// storage.
constexpr RuleTypeKeys linkage_info_in_wd[LINKAGE_RULE_NUM] = {
    {"sclnk_", "sclnk_%s", "scn_lnk_ttl_cnt", "scn_lnk_real_cnt", "sl_modify_time"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr u32 kKeyBuf = 32;
constexpr u32 kValueBuf = 30;
constexpr u32 kIdSlot = kRuleIdLen + 1;
constexpr u32 kIdListSpare = 10;
// A damaged count must not ask for a huge list up front.
constexpr u32 kIdListFirstMax = 1024 * kIdSlot;
constexpr i32 kNoKey = -6;
// Consecutive unreadable records after which the store counts as unusable.
constexpr u32 kMaxBadInARow = 32;

const RuleTypeKeys *keys_of(u8 rule_type)
{
    // The range test must come first, as it guards the index into the table.
    return rule_type < LINKAGE_RULE_NUM && linkage_info_in_wd[rule_type].prefix != nullptr
               ? &linkage_info_in_wd[rule_type]
               : nullptr;
}

bool rule_key(const char *rule_id, u8 rule_type, char (&key)[kKeyBuf])
{
    const RuleTypeKeys *k = keys_of(rule_type);
    if (k == nullptr || rule_id == nullptr) {
        return false;
    }
    const int n = snprintf(key, sizeof key, k->rule_fmt, rule_id);
    // snprintf returns the length it wanted, so a cut key shows up as 32 or more and is refused; a
    // shortened key could name another rule's record. With the 6-character prefix, an id of up to
    // 25 characters fits.
    return n > 0 && static_cast<u32>(n) < sizeof key;
}

i32 read_value(const char *key, i32 *out)
{
    if (key == nullptr) {
        return OPRT_COM_ERROR;
    }
    u8 *data = nullptr;
    u32 len = 0;
    const i32 rc = wd_common_read(key, &data, &len);
    if (rc != 0) {
        return rc;
    }
    // One byte more than is ever copied, and zeroed, so strtol finds an end even when all 30
    // stored bytes are in use.
    char text[kValueBuf + 1] = {};
    memcpy(text, data, len < kValueBuf ? len : kValueBuf);
    Free(data);
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    // Text without a leading number is an error, not a count of 0.
    if (end == text) {
        return OPRT_COM_ERROR;
    }
    *out = static_cast<i32>(v);
    return 0;
}

i32 write_value(const char *key, i32 value)
{
    if (key == nullptr) {
        return OPRT_COM_ERROR;
    }
    char text[kValueBuf] = {};
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
    // The whole zeroed buffer is written, so the record has a fixed size: 12 is stored as "12" and
    // 28 zero bytes.
    return wd_common_write(key, reinterpret_cast<const u8 *>(text), kValueBuf);
}

i32 add_value(const char *key, i32 delta)
{
    i32 count = 0;
    // A value that is missing or unreadable starts from 0, so the first add also creates it.
    if (read_value(key, &count) != 0) {
        count = 0;
    }
    // Added in 64 bits so the sum cannot overflow, then held at 0 or above: a count of 2 with a
    // delta of -5 gives 0.
    i64 sum = static_cast<i64>(count) + delta;
    if (sum < 0) {
        sum = 0;
    }
    return write_value(key, static_cast<i32>(sum));
}

using BookKey = const char *RuleTypeKeys::*;

// One bookkeeping value of a rule type; a type without keys has none.
i32 get_book(u8 rule_type, BookKey member, i32 *out, const char *what)
{
    // The member pointer picks the column of the table. On failure out is left unset, so callers
    // must check the result; the log is only at debug level because a value may not have been
    // written yet.
    const RuleTypeKeys *k = keys_of(rule_type);
    const i32 rc = k == nullptr || out == nullptr ? OPRT_COM_ERROR : read_value(k->*member, out);
    if (rc != 0) {
        PR_DEBUG("read %s err. %d maybe not exist", what, rc);
    }
    return rc;
}

i32 put_book(u8 rule_type, BookKey member, i32 (*op)(const char *, i32), i32 value, const char *what)
{
    const RuleTypeKeys *k = keys_of(rule_type);
    // A type without keys passes a null key on, which write_value and add_value both turn into an
    // error, so it is logged like a failed write.
    const i32 rc = op(k != nullptr ? k->*member : nullptr, value);
    if (rc != 0) {
        PR_ERR("write %s err. type:%d ret:%d", what, rule_type, rc);
    }
    return rc;
}

// The comma-separated ids of the loaded rules; grows as rules come.
class IdList
{
   public:
    // The allocation can fail, so ok() has to be checked before the first append.
    explicit IdList(u32 capacity) : cap_(capacity), buf_(static_cast<char *>(Calloc(1, static_cast<i32>(capacity)))) {}
    ~IdList() { Free(buf_); }
    IdList(const IdList &) = delete;
    IdList &operator=(const IdList &) = delete;

    bool ok() const { return buf_ != nullptr; }
    bool append(const char *id)
    {
        // The 2 covers the comma and the NUL. Adding "ab" to an empty list needs 4 bytes and moves
        // len_ to 3.
        const u32 need = len_ + static_cast<u32>(strlen(id)) + 2;
        if (need > cap_) {
            // At least doubling keeps long lists from being copied for each new id. If the
            // allocation fails, the old buffer and its ids stay intact.
            const u32 cap = need > cap_ * 2 ? need : cap_ * 2;
            char *grown = static_cast<char *>(Calloc(1, static_cast<i32>(cap)));
            if (grown == nullptr) {
                PR_ERR("rule_id_list_buf:%u. offset:%u", static_cast<unsigned>(cap_), static_cast<unsigned>(len_));
                return false;
            }
            memcpy(grown, buf_, len_);
            Free(buf_);
            buf_ = grown;
            cap_ = cap;
        }
        // snprintf does not count the NUL, so len_ stays on it and the next id overwrites it.
        len_ += static_cast<u32>(snprintf(buf_ + len_, cap_ - len_, "%s,", id));
        return true;
    }
    // The text without its final comma; the caller owns it.
    char *release()
    {
        // Turns "a,b," into "a,b"; a list with no ids is returned as an empty text, not as null.
        if (len_ > 0) {
            buf_[--len_] = '\0';
        }
        char *out = buf_;
        // Ownership has moved to the caller, so the destructor must no longer see the buffer.
        buf_ = nullptr;
        return out;
    }

   private:
    u32 cap_;
    u32 len_ = 0;
    char *buf_;
};

}  // namespace

i32 __is_rule_exist_in_flash(const char *rule_id, u8 rule_type)
{
    char key[kKeyBuf];
    if (!rule_key(rule_id, rule_type, key)) {
        return 0;
    }
    u8 *data = nullptr;
    u32 len = 0;
    // A read error looks the same as an absent rule: both return 0.
    if (wd_common_read(key, &data, &len) != 0) {
        return 0;
    }
    Free(data);
    return 1;
}

// Removes the record only. The total and real counts are separate values that the caller has to
// adjust.
void __delete_rule_from_nvram(const char *rule_id, u8 rule_type)
{
    char key[kKeyBuf];
    if (!rule_key(rule_id, rule_type, key)) {
        return;
    }
    PR_DEBUG("__delete_rule_from_nvram delete key:%s.", key);
    const i32 rc = wd_common_delete(key);
    if (rc != 0) {
        PR_ERR("scene linkage rule delete fails %d", rc);
    }
}

i32 __store_rule_to_nvram(const char *rule_id, const char *text, u8 rule_type)
{
    char key[kKeyBuf];
    if (text == nullptr || !rule_key(rule_id, rule_type, key)) {
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("__store_rule_to_nvram update key:%s.", key);
    // The NUL is stored with the text, hence the length plus one.
    const i32 rc = wd_common_write(key, reinterpret_cast<const u8 *>(text), static_cast<i32>(strlen(text) + 1));
    if (rc != 0) {
        PR_ERR("scene linkage rule store fails %d", rc);
    }
    return rc;
}

i32 __get_total_count_from_nvram(u8 rule_type, i32 *count)
{
    return get_book(rule_type, &RuleTypeKeys::total, count, "__get_total_count");
}

i32 __get_real_count_from_nvram(u8 rule_type, i32 *count)
{
    return get_book(rule_type, &RuleTypeKeys::real, count, "__get_real_count_from_nvram");
}

i32 __get_modify_time_from_nvram(u8 rule_type, i32 *time)
{
    return get_book(rule_type, &RuleTypeKeys::modify, time, "sl_modify_time");
}

i32 __set_total_count_to_nvram(i32 value, u8 rule_type)
{
    return put_book(rule_type, &RuleTypeKeys::total, write_value, value, "__set_total_count_to_nvram");
}

i32 __set_real_count_to_nvram(i32 value, u8 rule_type)
{
    return put_book(rule_type, &RuleTypeKeys::real, write_value, value, "__set_real_count_to_nvram");
}

i32 __set_modify_time_to_nvram(i32 value, u8 rule_type)
{
    return put_book(rule_type, &RuleTypeKeys::modify, write_value, value, "__set_modify_time_to_nvram");
}

// delta may be negative; add_value keeps the result from going below 0.
i32 __add_total_count_to_nvram(i32 delta, u8 rule_type)
{
    return put_book(rule_type, &RuleTypeKeys::total, add_value, delta, "__add_total_count_to_nvram");
}

i32 __add_real_count_to_nvram(i32 delta, u8 rule_type)
{
    return put_book(rule_type, &RuleTypeKeys::real, add_value, delta, "__add_real_count_to_nvram");
}

void __reset_scene_info_to_disk(u8 rule_type)
{
    const RuleTypeKeys *k = keys_of(rule_type);
    if (k != nullptr) {
        // The real count is deliberately absent from these deletes, so after a reset it can be
        // larger than the number of records. The prefix delete removes the rule texts themselves.
        wd_common_delete(k->total);
        wd_common_delete(k->modify);
        wd_common_fuzzy_delete(k->prefix);
    }
    __scene_linkage_parse_status_set(0, rule_type);
}

void __reset_scene_info_to_disk_compatible(void)
{
    u8 *data = nullptr;
    u32 len = 0;
    // The "scene_unit" key serves as the marker for this layout; without it there is nothing to
    // clear.
    if (wd_common_read("scene_unit", &data, &len) != 0) {
        return;
    }
    Free(data);
    PR_NOTICE("scene linkage compatible process.");
    wd_common_delete("scene_linkage_cnt");
    // The same key as the modify time of type 0 in the table above, so that value is dropped too.
    wd_common_delete("sl_modify_time");
    wd_common_fuzzy_delete("scene_content_");
    // The marker goes last: if the clearing is interrupted, the next call still finds it and
    // starts again.
    wd_common_delete("scene_unit");
    __scene_linkage_parse_status_set(0, 0);
}

void __scan_stored_rules(u8 rule_type, const std::function<bool(const char *text)> &visit)
{
    const RuleTypeKeys *k = keys_of(rule_type);
    if (k == nullptr) {
        return;
    }
    u32 index = 1;
    u32 bad_in_a_row = 0;
    for (;;) {
        u8 *data = nullptr;
        u32 len = 0;
        // The loop advances index itself only after a failed read; after a good one it relies on
        // this call to move it on.
        const i32 read_rc = wd_common_fuzzy_read(k->prefix, &index, &data, &len);
        if (read_rc == kNoKey) {
            PR_DEBUG("ddi fuzzy read fails %d", read_rc);
            break;
        }
        if (read_rc != 0) {
            // One unreadable record must not hide the ones behind it.
            PR_ERR("stored rule %u unreadable %d, skipped", static_cast<unsigned>(index), read_rc);
            Free(data);
            // Keeps a store in which every read fails from looping without end. The 32nd failure
            // in a row stops the scan, while scattered ones do not, since a good read resets the
            // counter.
            if (++bad_in_a_row >= kMaxBadInARow) {
                break;
            }
            ++index;
            continue;
        }
        bad_in_a_row = 0;
        // The value is a text with its NUL; a damaged one may lack it.
        char *text = static_cast<char *>(Malloc(len + 1));
        if (text != nullptr) {
            memcpy(text, data, len);
            text[len] = '\0';
        }
        Free(data);
        if (text == nullptr) {
            PR_ERR("Malloc %u is error.", static_cast<unsigned>(len + 1));
            continue;
        }
        // The text is freed right after the call, so visit must copy what it wants to keep.
        const bool more = visit(text);
        Free(text);
        if (!more) {
            break;
        }
    }
}

void __load_scene_info_from_disk(u8 rule_type)
{
    if (__scene_linkage_parse_status_get(rule_type) == 1) {
        PR_DEBUG("scene linkage have parse.");
        return;
    }
    __scene_linkage_module_reinit(rule_type);
    i32 real_cnt = 0;
    const i32 rc = __get_real_count_from_nvram(rule_type, &real_cnt);
    // A missing or zero count returns before the status is set, so a later call tries the load
    // again.
    if (rc != 0) {
        PR_DEBUG("read rule_type [%d] scene_linkage_cnt err. %d maybe not exist", rule_type, rc);
        return;
    }
    PR_DEBUG("read __get_real_count_from_nvram rule_type:%d real_cnt:%d", rule_type, real_cnt);
    if (real_cnt <= 0) {
        PR_NOTICE("No rules.");
        return;
    }
    // The real count survives resets and single updates can outrun it, so it
    // only sizes the list at first.
    const u64 wanted = (static_cast<u64>(real_cnt) + kIdListSpare) * kIdSlot;
    // Each slot holds 20 id characters and a comma. Five rules give (5 + 10) * 21 = 315 bytes, and
    // the first request never exceeds 1024 * 21 = 21504.
    const u32 size = static_cast<u32>(wanted < kIdListFirstMax ? wanted : kIdListFirstMax);
    IdList ids(size);
    if (!ids.ok()) {
        PR_ERR("Malloc %u is error.", static_cast<unsigned>(size));
        return;
    }
    __scan_stored_rules(rule_type, [&ids, rule_type](const char *text) {
        // Cleared for each record, so an id the parser did not report stays empty instead of
        // repeating the previous one.
        char id[kIdSlot] = {};
        const i32 prc = __scene_linkage_parse_and_add_2_mag(text, rule_type, id);
        if (prc != 0) {
            PR_ERR("__scene_linkage_parse_and_add_2_mag err,ret:%d.", prc);
            // A rule that does not parse is left out of the list, and the scan goes on with the
            // next record.
            return true;
        }
        // Disabled rules are listed too, as the parser reports their ids. Only a failed append
        // ends the scan, and the ids gathered so far are still handed on.
        return id[0] == '\0' || ids.append(id);
    });
    // The list passes to __update_ruleId, which owns it from here on.
    __update_ruleId(ids.release(), rule_type);
    __scene_linkage_parse_status_set(1, rule_type);
}
