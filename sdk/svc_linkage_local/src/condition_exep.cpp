// The boolean expression of a rule over its conditions: C<n> references,
// && (binding tighter) and ||, brackets. The text is held as views into the
// caller's string, so parsing allocates only the tree records.
#include <climits>
#include <cstring>

#include "condition.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace
{

// Turns the text of a rule's expression into a tree of condition indexes and works out the truth
// of that tree from the states of a condition set. Parsing alternates between two steps: one cuts
// a level at || and hands pieces still joined by && to the other, which calls back into the first
// for bracketed pieces. Each level ends up with an AND list and an OR list, and holds when a
// non-empty AND list holds as a whole or one OR item does. The indexes must be range-checked
// against the set before evaluation, which reads the conditions unchecked.
struct Span {
    const char *p;
    u32 n;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Pieces are not NUL-terminated; log lines print them through %.*s.
int len_of(Span s)
{
    return static_cast<int>(s.n);
}

// Moves only the front of the view. Trailing white space stays, so code that looks for the last
// character has to step back over it itself.
void skip_space(Span &s)
{
    while (s.n > 0 && is_space(*s.p)) {
        ++s.p;
        --s.n;
    }
}

// Drops brackets that enclose the whole text, as often as they do.
i32 __strip_bracket_outside(Span &s)
{
    PR_DEBUG("before strip ( ) exp:%.*s", len_of(s), s.p);
    for (;;) {
        skip_space(s);
        if (s.n == 0) {
            PR_ERR("err string:%.*s", len_of(s), s.p);
            return OPRT_COM_ERROR;
        }
        if (s.p[0] != '(') {
            return 0;
        }
        // The closing bracket is looked for behind trailing white space, without shortening s yet,
        // because s must stay as it is when nothing is stripped.
        u32 last = s.n - 1;
        while (last > 0 && is_space(s.p[last])) {
            --last;
        }
        // last is 0 when the text is a lone opening bracket; there is no pair to remove then.
        if (last == 0 || s.p[last] != ')') {
            return 0;
        }
        i32 depth = 0;
        for (u32 i = 0; i < last; ++i) {
            if (s.p[i] == '(') {
                // A bracket that opens at depth 0 after the first character means the first one
                // closed earlier, so the outer two are no pair. In (C1)&&(C2) this happens at the
                // second opening bracket, and the text is kept whole instead of becoming C1)&&(C2.
                if (depth == 0 && i > 0) {
                    PR_DEBUG("final exp:%.*s", len_of(s), s.p);
                    return 0;
                }
                ++depth;
            } else if (s.p[i] == ')') {
                --depth;
            }
        }
        // Cuts both brackets and whatever white space followed the closing one. For (C1) last is
        // 3, which leaves two characters, C1. The loop then starts over, so ((C1)) is peeled
        // twice, and an empty pair ends in the error for empty text.
        s = Span{s.p + 1, last - 1};
        PR_DEBUG("strip exp:%.*s", len_of(s), s.p);
    }
}

// A single & or | counts too. C1&C2 is therefore not taken for a plain condition but goes on to
// the splitter, which refuses an operator that is not doubled.
bool holds_operator(Span s)
{
    for (u32 i = 0; i < s.n; ++i) {
        if (s.p[i] == '&' || s.p[i] == '|') {
            return true;
        }
    }
    return false;
}

// Splits at the top-level operator op ('&' or '|'), calling emit(piece) for
// every piece in text order; emit may stop the walk by returning an error.
// The text is checked whole before the first piece is handed on, so a
// syntax error reports -1 whatever the pieces hold.
template <typename Emit>
i32 __exep_str_sep_by_ks(Span s, char op, Emit emit)
{
    PR_DEBUG("cut str to table.<%d>.%.*s", op == '&' ? 1 : 2, len_of(s), s.p);
    skip_space(s);
    if (s.n == 0) {
        PR_ERR("err string:%.*s", len_of(s), s.p);
        return OPRT_COM_ERROR;
    }
    if (s.p[0] == '&' || s.p[0] == '|') {
        PR_ERR("illegally!! exep:%.*s", len_of(s), s.p);
        return OPRT_COM_ERROR;
    }
    if (__strip_bracket_outside(s) != 0) {
        PR_ERR("__strip_bracket_outside opret:%d exep:%.*s", -1, len_of(s), s.p);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("skip bracket string:%.*s", len_of(s), s.p);
    // The first pass only checks, the second emits. Both must cut in the same way, so a change to
    // the scan belongs to both and stays inside this loop.
    for (int pass = 0; pass < 2; ++pass) {
        i32 depth = 0;
        bool started = false;
        u32 start = 0;
        for (u32 i = 0; i < s.n; ++i) {
            const char c = s.p[i];
            if (c == '(' || c == ')') {
                depth += c == '(' ? 1 : -1;
                // A piece starts at its first bracket or C; white space in front of it is left
                // out. A closing bracket cannot start one.
                if (!started) {
                    if (c == ')') {
                        PR_ERR("err string:%.*s", len_of(s), s.p);
                        return OPRT_COM_ERROR;
                    }
                    started = true;
                    start = i;
                }
            } else if (c == 'C' || c == 'c') {
                if (!started) {
                    started = true;
                    start = i;
                    depth = 0;
                }
            } else if (c == op && depth == 0) {
                // Operators inside brackets are passed over, since they belong to a deeper level.
                // At depth 0 the operator has to be doubled and must have a piece in front of it,
                // so C1||||C2 fails at the second pair.
                if (i + 1 >= s.n || s.p[i + 1] != op || !started) {
                    PR_ERR("err string:%.*s", len_of(s), s.p);
                    return OPRT_COM_ERROR;
                }
                if (pass == 1) {
                    // For C1&&C2||C3 split at '|', i is 6 here and start is 0, so the piece is
                    // C1&&C2; the last piece, C3, is emitted after the scan.
                    const i32 rc = emit(Span{s.p + start, i - start});
                    if (rc != 0) {
                        return rc;
                    }
                }
                // Steps over the second character of the operator, which would otherwise be taken
                // for a new operator without a piece before it.
                ++i;
                started = false;
            }
        }
        // No piece is open at the end when the text stops after an operator, as in C1&&, or holds
        // no condition at all.
        if (!started) {
            PR_ERR("err string:%.*s", len_of(s), s.p);
            return OPRT_COM_ERROR;
        }
        if (pass == 1) {
            return emit(Span{s.p + start, s.n - start});
        }
    }
    return 0;
}

enum cond_str_tp_e { CST_SINGLE = 1, CST_COMPOUND = 2, CST_BRACKET = 3 };

// The decimal number at the start of s, read as atoi would (white space,
// sign, digits), saturated instead of overflowing.
i32 read_number(Span s)
{
    // A reference without digits gives 0, which the caller turns into index -1; __exep_check_range
    // refuses that later.
    skip_space(s);
    bool neg = false;
    if (s.n > 0 && (*s.p == '+' || *s.p == '-')) {
        neg = *s.p == '-';
        ++s.p;
        --s.n;
    }
    i64 v = 0;
    for (; s.n > 0 && *s.p >= '0' && *s.p <= '9'; ++s.p, --s.n) {
        v = v * 10 + (*s.p - '0');
        // Clamping after each digit keeps v * 10 + 9 far inside 64 bits however many digits
        // follow. The result is at least -INT_MAX, so the caller can still subtract 1 without
        // overflow.
        if (v > INT_MAX) {
            v = INT_MAX;
        }
    }
    return static_cast<i32>(neg ? -v : v);
}

// Sorts a piece into one of three classes. Without an operator it is a single condition, brackets
// or not: (C3) gives index 2, as the text counts from 1 and the set from 0. With an operator, the
// view before and after stripping is compared: (C1||C2) changed and is a bracket, C1&&C2 did not
// and is a compound. inner, index and cls are meaningful only when 0 is returned.
i32 __parse_cond_str(Span piece, Span &inner, i32 &index, i32 &cls)
{
    inner = piece;
    if (!holds_operator(piece)) {
        const i32 rc = __strip_bracket_outside(inner);
        if (rc != 0) {
            PR_ERR("__strip_bracket_outside error:%d", rc);
            return rc;
        }
        skip_space(inner);
        if (inner.n == 0 || (inner.p[0] != 'C' && inner.p[0] != 'c')) {
            PR_ERR("err string:%.*s", len_of(piece), piece.p);
            return OPRT_COM_ERROR;
        }
        const i32 number = read_number(Span{inner.p + 1, inner.n - 1});
        index = number - 1;
        cls = CST_SINGLE;
        PR_DEBUG("exp:%.*s is <single>:%d", len_of(piece), piece.p, index);
        return 0;
    }
    const i32 rc = __strip_bracket_outside(inner);
    if (rc != 0) {
        PR_ERR("__strip_bracket_outside error:%d", rc);
        return rc;
    }
    cls = inner.p != piece.p || inner.n != piece.n ? CST_BRACKET : CST_COMPOUND;
    index = -1;
    PR_DEBUG("strip str:%.*s is :%d idx is 0xffffffff", len_of(inner), inner.p, cls);
    return 0;
}

// Zeroed memory matters to the tree: a fresh item has no successor and no brackets, and a fresh
// bracket has two empty lists, so a half-filled tree can be freed at any point.
template <typename T>
T *zalloc()
{
    return static_cast<T *>(Calloc(1, sizeof(T)));
}

void __exep_brk_free(exep_bkt_s *bkt);

// Frees the list with all brackets below it, together with __exep_brk_free. The successor is read
// before the item is freed.
void free_items(exep_item_s *item)
{
    while (item != nullptr) {
        exep_item_s *next = item->next;
        __exep_brk_free(item->brackets);
        Free(item);
        item = next;
    }
}

void __exep_brk_free(exep_bkt_s *bkt)
{
    while (bkt != nullptr) {
        exep_bkt_s *next = bkt->next;
        free_items(bkt->and_items);
        free_items(bkt->or_items);
        Free(bkt);
        bkt = next;
    }
}

// Adds at the front, so a list runs against the text order: C1||C2||C3 is kept as 3, 2, 1. The
// truth of the list does not depend on the order.
bool push_cond(exep_item_s **head, i32 index)
{
    exep_item_s *item = zalloc<exep_item_s>();
    if (item == nullptr) {
        return false;
    }
    item->index = index;
    item->next = *head;
    *head = item;
    return true;
}

// A bracket item holding one new bracket, pushed on head; the bracket to
// fill, or NULL when memory is short.
exep_bkt_s *push_bracket(exep_item_s **head)
{
    exep_item_s *item = zalloc<exep_item_s>();
    exep_bkt_s *bkt = zalloc<exep_bkt_s>();
    // Both records are asked for before either is checked, so the one that was obtained has to be
    // given back when the other failed.
    if (item == nullptr || bkt == nullptr) {
        Free(item);
        Free(bkt);
        return nullptr;
    }
    item->index = -1;
    item->brackets = bkt;
    item->next = *head;
    *head = item;
    return bkt;
}

i32 __cond_brk_link_2_list(Span s, exep_item_s **or_head, exep_item_s **and_head);

// Builds the AND list of one level. *and_head is written only on success; on failure everything
// built so far is freed here, so the caller has nothing to undo.
i32 __cond_and_link_2_list(Span s, exep_item_s **and_head)
{
    exep_item_s *built = nullptr;
    const i32 rc = __exep_str_sep_by_ks(s, '&', [&](Span piece) -> i32 {
        Span inner{};
        i32 index = 0;
        i32 cls = 0;
        i32 r = __parse_cond_str(piece, inner, index, cls);
        if (r != 0) {
            PR_ERR("__parse_cond_str error:%d exep:%.*s", r, len_of(piece), piece.p);
            return r;
        }
        if (cls == CST_SINGLE) {
            if (!push_cond(&built, index)) {
                PR_ERR("__cr_exep_and_init error.exep:%.*s", len_of(piece), piece.p);
                return OPRT_COM_ERROR;
            }
            return 0;
        }
        if (cls == CST_BRACKET) {
            // The bracket is linked into built before it is filled, so the common error path below
            // frees it when the nested parse fails.
            exep_bkt_s *bkt = push_bracket(&built);
            if (bkt == nullptr) {
                PR_ERR("__cr_exep_bkt_init error.exep:%.*s", len_of(piece), piece.p);
                return OPRT_COM_ERROR;
            }
            // Gets the piece with its brackets on; the callee strips them. Each such round trip
            // takes off at least one level, which ends the recursion.
            r = __cond_brk_link_2_list(piece, &bkt->or_items, &bkt->and_items);
            if (r != 0) {
                PR_ERR("__cond_brk_link_2_list error:%d", r);
            }
            return r;
        }
        // A compound piece at this point is text such as (C1||C2)C3, where a bracket is followed
        // by something other than an operator. It is refused.
        PR_ERR("unexpected result,exep:%.*s", len_of(piece), piece.p);
        return OPRT_COM_ERROR;
    });
    if (rc != 0) {
        PR_ERR("__exep_str_sep_by_ks op_ret:%d exep:%.*s", rc, len_of(s), s.p);
        free_items(built);
        return rc;
    }
    *and_head = built;
    return 0;
}

// Builds both lists of one level by cutting at ||, the operator that binds weaker. As in
// __cond_and_link_2_list, the outputs are written only on success and partial lists are freed
// here.
i32 __cond_brk_link_2_list(Span s, exep_item_s **or_head, exep_item_s **and_head)
{
    PR_DEBUG("exep:%.*s", len_of(s), s.p);
    i32 rc = __strip_bracket_outside(s);
    if (rc != 0) {
        PR_ERR("__strip_bracket_outside op_ret:%d", rc);
        return rc;
    }
    exep_item_s *ors = nullptr;
    exep_item_s *ands = nullptr;
    bool have_and = false;
    u32 idx = 0;
    rc = __exep_str_sep_by_ks(s, '|', [&](Span piece) -> i32 {
        const u32 at = idx++;
        Span inner{};
        i32 index = 0;
        i32 cls = 0;
        i32 r = __parse_cond_str(piece, inner, index, cls);
        if (r != 0) {
            PR_ERR("__parse_cond_str error:%d str[%u]:%.*s", r, static_cast<unsigned>(at), len_of(piece), piece.p);
            return r;
        }
        if (cls == CST_SINGLE) {
            if (!push_cond(&ors, index)) {
                PR_ERR("__cr_exep_or_init error");
                PR_ERR("__cond_or_link_2_list error:%d str[%u]:%.*s", OPRT_MALLOC_FAILED,
                       static_cast<unsigned>(at), len_of(piece), piece.p);
                return OPRT_MALLOC_FAILED;
            }
            return 0;
        }
        if (cls == CST_BRACKET) {
            exep_bkt_s *bkt = push_bracket(&ors);
            r = bkt == nullptr ? OPRT_MALLOC_FAILED
                               : __cond_brk_link_2_list(piece, &bkt->or_items, &bkt->and_items);
            if (r != 0) {
                PR_ERR("__cond_or_link_2_list error:%d str[%u]:%.*s", r, static_cast<unsigned>(at), len_of(piece), piece.p);
                return OPRT_MALLOC_FAILED;
            }
            return 0;
        }
        // A level has just one AND list, so the first && group takes it and each later group gets
        // a bracket of its own in the OR list. C1&&C2||C3&&C4 gives an AND list of C1 and C2, and
        // one OR item whose bracket has C3 and C4 in its AND list.
        exep_item_s **target = &ands;
        if (have_and) {
            exep_bkt_s *bkt = push_bracket(&ors);
            if (bkt == nullptr) {
                PR_ERR("error type:%d str[%u]:%.*s", cls, static_cast<unsigned>(at), len_of(piece), piece.p);
                return OPRT_COM_ERROR;
            }
            target = &bkt->and_items;
        }
        r = __cond_and_link_2_list(piece, target);
        if (r != 0) {
            PR_ERR("error type:%d str[%u]:%.*s", cls, static_cast<unsigned>(at), len_of(piece), piece.p);
            return r;
        }
        // Set only after the group was parsed; from here on ands is taken, and a further group
        // would overwrite and leak it.
        have_and = true;
        return 0;
    });
    if (rc != 0) {
        PR_ERR("__exep_str_sep_by_ks op_ret:%d", rc);
        free_items(ors);
        free_items(ands);
        return rc;
    }
    *or_head = ors;
    *and_head = ands;
    return 0;
}

// Deepest bracket nesting of the text; recursion in parsing and evaluation
// follows it, so it is bounded before either starts.
u32 bracket_depth(const char *text)
{
    i32 depth = 0;
    i32 deepest = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '(') {
            ++depth;
            deepest = depth > deepest ? depth : deepest;
        } else if (*p == ')') {
            --depth;
        }
    }
    return static_cast<u32>(deepest);
}

// Walks all nested lists, and one index outside the set fails the whole tree. With a count of 3
// the indexes 0 to 2 pass, which are C1 to C3 in the text.
i32 check_items(const exep_item_s *item, u32 count)
{
    for (; item != nullptr; item = item->next) {
        if (item->brackets == nullptr) {
            if (item->index < 0 || static_cast<u32>(item->index) >= count) {
                PR_ERR("condition C%d outside 1..%u", item->index + 1, static_cast<unsigned>(count));
                return OPRT_COM_ERROR;
            }
            continue;
        }
        for (const exep_bkt_s *b = item->brackets; b != nullptr; b = b->next) {
            if (check_items(b->and_items, count) != 0 || check_items(b->or_items, count) != 0) {
                return OPRT_COM_ERROR;
            }
        }
    }
    return 0;
}

// Has no bounds check of its own and relies on __exep_check_range having passed for this tree and
// this set.
bool cond_ready(const cond_set_s *set, const exep_item_s *item)
{
    return set->conds[item->index].stat == CS_READY;
}

// Combines a chain of brackets: with all set one false bracket decides, without it one true
// bracket does. *value stays untouched on an error.
i32 eval_brackets(const exep_bkt_s *bkt, bool all, const cond_set_s *set, const cond_s *trigger, u8 *value)
{
    u8 result = all ? 1 : 0;
    for (; bkt != nullptr; bkt = bkt->next) {
        u8 v = 0;
        const i32 rc = __cond_exep_brk_rd_exec(&bkt->or_items, &bkt->and_items, set, trigger, &v);
        if (rc != 0) {
            PR_ERR("__cond_exep_brk_rd_exec error:%d", rc);
            return rc;
        }
        if (all && v == 0) {
            result = 0;
            break;
        }
        if (!all && v != 0) {
            result = 1;
            break;
        }
    }
    *value = result;
    return 0;
}

void dump_items(const exep_item_s *item, const char *kind, u32 level, u32 &counter);

void __dump_brk_list(const exep_bkt_s *bkt, u32 &counter)
{
    for (; bkt != nullptr; bkt = bkt->next) {
        // The level printed is a running number for each bracket in the order of the walk, not its
        // nesting depth. 0 is kept for the root lists.
        const u32 level = ++counter;
        dump_items(bkt->and_items, "&&", level, counter);
        dump_items(bkt->or_items, "||", level, counter);
    }
}

void dump_items(const exep_item_s *item, const char *kind, u32 level, u32 &counter)
{
    for (; item != nullptr; item = item->next) {
        if (item->brackets != nullptr) {
            __dump_brk_list(item->brackets, counter);
        } else if (level == 0) {
            PR_DEBUG("Root %s: C%d", kind, item->index + 1);
        } else {
            PR_DEBUG("level:%u %s: C%d", static_cast<unsigned>(level), kind, item->index + 1);
        }
    }
}

}  // namespace

// On success the caller owns the tree and frees it with __exep_free. The text is not needed
// afterwards, since the tree holds indexes only. *root is left alone on failure.
i32 __cond_exep_parse(const char *text, exep_s **root)
{
    if (text == nullptr || root == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("exep:%s", text);
    // Nesting of 32 is accepted, 33 is refused.
    if (bracket_depth(text) > kExepMaxDepth) {
        PR_ERR("brackets deeper than %u:%s", static_cast<unsigned>(kExepMaxDepth), text);
        return OPRT_COM_ERROR;
    }
    exep_s *tree = zalloc<exep_s>();
    if (tree == nullptr) {
        PR_ERR("__cr_exep_init error!!!");
        return OPRT_MALLOC_FAILED;
    }
    u32 len = 0;
    while (text[len] != '\0') {
        ++len;
    }
    const i32 rc = __cond_brk_link_2_list(Span{text, len}, &tree->or_items, &tree->and_items);
    if (rc != 0) {
        PR_ERR("__cond_brk_link_2_list error:%d", rc);
        // Freeing the root record is enough, because the level parser fills its lists only when it
        // succeeds.
        Free(tree);
        return rc;
    }
    *root = tree;
    return 0;
}

i32 __exep_check_range(const exep_s *root, u32 count)
{
    if (root == nullptr) {
        return OPRT_COM_ERROR;
    }
    const bool in_range = check_items(root->and_items, count) == 0 && check_items(root->or_items, count) == 0;
    return in_range ? 0 : OPRT_COM_ERROR;
}

// Looks for the first condition in set order with the trigger's device and data point, and tells
// whether it is the trigger itself. Identity is the address, so trigger has to point into
// set->conds; a copy would count as another condition. Without a match the trigger counts as
// first. Neither pointer is checked here.
void __is_same_dev_dp_1st_in_cond(const cond_set_s *set, const cond_s *trigger, u8 *first)
{
    for (u32 i = 0; i < set->count; ++i) {
        const cond_s &c = set->conds[i];
        if (c.dp_id == trigger->dp_id && strcmp(c.u.dev_id, trigger->u.dev_id) == 0) {
            *first = &c == trigger ? 1 : 0;
            PR_DEBUG(*first != 0 ? "cur cond is 1st in %u." : "other cond is 1st in %u.", static_cast<unsigned>(i));
            return;
        }
    }
    PR_DEBUG("not found cond.");
    *first = 1;
}

i32 __cond_exep_brk_rd_exec(exep_item_s *const *or_head, exep_item_s *const *and_head, const cond_set_s *set,
                            const cond_s *trigger, u8 *value)
{
    if (or_head == nullptr || and_head == nullptr || set == nullptr || value == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Starts true so that the items can be ANDed in; an empty list leaves it at 1, which the last
    // statement discounts.
    u8 and_val = 1;
    for (const exep_item_s *item = *and_head; item != nullptr; item = item->next) {
        u8 v = 0;
        if (item->brackets == nullptr) {
            v = cond_ready(set, item) ? 1 : 0;
        } else {
            const i32 rc = eval_brackets(item->brackets, true, set, trigger, &v);
            if (rc != 0) {
                return rc;
            }
        }
        // When two conditions of a set watch the same data point of the same device, an edge
        // trigger that is not the first of them turns the AND list false. If conds[0] and conds[1]
        // are such a pair, the list can hold with conds[0] as trigger but not with conds[1]. The
        // OR list has no such test, and without a trigger it is skipped.
        if (v != 0 && trigger != nullptr && trigger->strategy == CST_EDGE && trigger->trig_tp == CTT_DP_EXP &&
            set->count >= 2) {
            u8 first = 1;
            __is_same_dev_dp_1st_in_cond(set, trigger, &first);
            if (first == 0) {
                PR_DEBUG("conditions change from true to false");
                v = 0;
            }
        }
        and_val = static_cast<u8>(and_val & v);
        if (and_val == 0) {
            break;
        }
    }
    u8 or_val = 0;
    for (const exep_item_s *item = *or_head; item != nullptr; item = item->next) {
        u8 v = 0;
        if (item->brackets == nullptr) {
            v = cond_ready(set, item) ? 1 : 0;
        } else {
            const i32 rc = eval_brackets(item->brackets, false, set, trigger, &v);
            if (rc != 0) {
                return rc;
            }
        }
        if (v != 0) {
            or_val = 1;
            break;
        }
    }
    *value = ((*and_head != nullptr && and_val != 0) || (*or_head != nullptr && or_val != 0)) ? 1 : 0;
    return 0;
}

void __exep_free(exep_s *root)
{
    if (root == nullptr) {
        return;
    }
    free_items(root->and_items);
    free_items(root->or_items);
    Free(root);
}

// Debug output only. Items come out in list order, which is the reverse of the text.
void __conditions_dump_print(const exep_s *root)
{
    if (root == nullptr) {
        return;
    }
    u32 counter = 0;
    dump_items(root->and_items, "&&", 0, counter);
    dump_items(root->or_items, "||", 0, counter);
}
