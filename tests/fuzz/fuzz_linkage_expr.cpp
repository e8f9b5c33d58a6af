// Condition expressions: the input's first byte gives the number of
// conditions (1..32) and the following bytes their states; the rest is the
// expression text. What must hold: a refused text leaves nothing allocated,
// an accepted one names only conditions of the set, and evaluation gives 0
// or 1 for every trigger.
//
// FUZZ_WRITE_SEEDS=<dir> writes expressions of the kinds rules carry.
#include <string>

#include "condition.h"
#include "fuzz_util.h"
#include "mem_pool.h"
#include "runtime_base.h"
#include "uni_log.h"

namespace fuzz_target
{

void run(const u8 *data, size_t size)
{
    static bool started = false;
    if (!started) {
        vexo_test::start_runtime_base();
        SetLogManageAttr(LOG_LEVEL_ERR);
        started = true;
    }
    fuzz::Reader in(data, size);
    const u32 count = 1 + in.byte() % 32;
    auto *set = static_cast<cond_set_s *>(Calloc(1, static_cast<i32>(sizeof(cond_set_s) + count * sizeof(cond_s))));
    fuzz::check(set != nullptr, "no memory for the set");
    set->count = static_cast<u8>(count);
    set->match_tp = CMT_EXPR;
    for (u32 i = 0; i < count; ++i) {
        cond_s &c = set->conds[i];
        const u8 b = in.byte();
        c.stat = static_cast<u8>(1 + b % 3);
        c.trig_tp = CTT_DP_EXP;
        c.strategy = (b & 0x10) != 0 ? CST_EDGE : CST_REPEAT;
        c.dp_id = static_cast<u8>((b >> 5) & 1);
        c.u.dev_id[0] = 'd';
        c.set = set;
    }
    std::string text(in.left(), '\0');
    in.bytes(reinterpret_cast<u8 *>(&text[0]), text.size(), 0);
    text = text.c_str();  // up to the first NUL, as a JSON text would be
    exep_s *root = nullptr;
    if (__cond_exep_parse(text.c_str(), &root) == 0) {
        fuzz::check(root != nullptr, "an accepted text without a tree");
        if (__exep_check_range(root, count) == 0) {
            __conditions_dump_print(root);
            set->exep = root;
            root = nullptr;
            for (u32 i = 0; i <= count; ++i) {
                u8 value = 7;
                const cond_s *trigger = i < count ? &set->conds[i] : nullptr;
                fuzz::check(__cond_exep_brk_rd_exec(&set->exep->or_items, &set->exep->and_items, set, trigger,
                                                    &value) == 0,
                            "evaluation failed");
                fuzz::check(value <= 1, "a value other than 0 or 1");
            }
        }
    }
    __exep_free(root);
    free_cond_set(set);
}

void write_seeds(const std::string &dir)
{
    const char *seeds[] = {"C1", "(C1&&C2)||C3", "C1&&C2||C3&&C4", "((C1)) || c2", "C1&&(C2||(C3&&C4))",
                           " C1 &&\tC2 ", "(C1||C2)&&C3"};
    int n = 0;
    for (const char *s : seeds) {
        fuzz::put_file(dir + "expr" + std::to_string(n++), std::string("\x04\x01\x12\x23\x31") + s);
    }
}

}  // namespace fuzz_target
