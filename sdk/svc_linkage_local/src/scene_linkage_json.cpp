// Rule JSON: one rule object or an array of them, each turned into a rule
// record with its condition set and action list and added to the store.
#include <cstring>

#include "scene_linkage.h"
#include "scene_linkage_priv.h"
#include "uni_log.h"

namespace
{

// Parses the text once into a cJSON tree, then builds and stores its rules in order until one
// fails; rules added before a failure stay in the store. A disabled rule is passed over without
// building anything, yet its id is still reported. While a rule is being put together its pieces
// belong to a RuleParts on the stack, so each early return releases them, and the store takes over
// only after a successful add.
struct RuleParts {
    cond_set_s *conds = nullptr;
    action_set_s *actions = nullptr;
    linkage_rule_s *rule = nullptr;

    RuleParts() = default;
    RuleParts(const RuleParts &) = delete;
    RuleParts &operator=(const RuleParts &) = delete;
    // Whatever was not handed to the store is released.
    ~RuleParts()
    {
        // The rule record holds both sets once it exists, so it is freed alone; freeing conds and
        // actions as well would release them twice.
        if (rule != nullptr) {
            __free_scene_linkage(rule);
        } else {
            free_cond_set(conds);
            free_action_set(actions);
        }
    }
};

// One rule; 0 when added or skipped (id copied to id_buffer), else the
// error that stops the text.
i32 parse_rule(cJSON *node, int idx, u8 rule_type, char *id_buffer, const char *text)
{
    if (node == nullptr) {
        PR_ERR("vx_cJSON_GetArrayItem error,string:%s", text);
        return OPRT_JSON_MEMBER_INVALID;
    }
    // Actions and id are demanded before "enabled" is looked at, so even a disabled rule without
    // them stops the text.
    cJSON *actions = cJSON_GetObjectItem(node, "actions");
    if (actions == nullptr) {
        PR_ERR("vx_cJSON_GetObjectItem error,str:%s", "actions");
        return OPRT_JSON_MEMBER_INVALID;
    }
    const cJSON *id = cJSON_GetObjectItem(node, "id");
    if (id == nullptr) {
        PR_ERR("vx_cJSON_GetObjectItem error,str:%s", "id");
        return OPRT_JSON_MEMBER_INVALID;
    }
    const char *id_text = cJSON_IsString(id) ? id->valuestring : nullptr;
    const cJSON *enabled = cJSON_GetObjectItem(node, "enabled");
    // Only a literal false disables a rule: a missing "enabled" or a number 0 lets it through as
    // enabled.
    if (cJSON_IsFalse(enabled)) {
        const cJSON *name = cJSON_GetObjectItem(node, "name");
        if (cJSON_IsString(name)) {
            PR_NOTICE("rule name:%s is false.", name->valuestring);
        } else {
            PR_NOTICE("rule is false.");
        }
    } else {
        RuleParts parts;
        const cJSON *match = cJSON_GetObjectItem(node, "matchType");
        if (match != nullptr) {
            const int mt = match->valueint;
            // The range check comes before the cast to u8 below, which could otherwise fold a
            // large number into a valid match type.
            if (!cJSON_IsNumber(match) || mt < CMT_OR || mt > CMT_EXPR) {
                PR_ERR("matchType value invalid,matchType:%d", mt);
                return OPRT_JSON_MEMBER_INVALID;
            }
            const cJSON *expr = cJSON_GetObjectItem(node, "expr");
            if (mt == CMT_EXPR && expr == nullptr) {
                PR_ERR("expr is null,invalid");
                return OPRT_COM_ERROR;
            }
            PR_DEBUG("scene idx:%d has conditions match type:%d", idx, mt);
            cJSON *conditions = cJSON_GetObjectItem(node, "conditions");
            // A missing or empty array leaves parts.conds null, and the rule is then built without
            // conditions although it names a match type.
            if (conditions != nullptr && cJSON_GetArraySize(conditions) > 0) {
                const char *expr_text = mt == CMT_EXPR ? cJSON_GetStringValue(expr) : nullptr;
                i32 rc = conditions_parse(static_cast<u8>(mt), expr_text, conditions, &parts.conds);
                if (rc != 0) {
                    PR_ERR("__conditions_parse error:%d", rc);
                    // After a failed parse the pointer is not relied on; clearing it keeps the
                    // destructor from freeing whatever was left there.
                    parts.conds = nullptr;
                    return rc;
                }
                // A failure here is different: the set already exists and stays in parts, so the
                // destructor frees it.
                rc = conditions_parse_timeCond(node, parts.conds);
                if (rc != 0) {
                    return rc;
                }
            }
        } else {
            PR_DEBUG("scene idx:%d does not have conditions", idx);
        }
        u32 rule_tp = 0;
        const cJSON *rt = cJSON_GetObjectItem(node, "ruleType");
        if (cJSON_IsNumber(rt)) {
            rule_tp = static_cast<u32>(rt->valueint);
        } else {
            PR_DEBUG("ruleType is null.");
        }
        PR_DEBUG("ruleType is:%u.", static_cast<unsigned>(rule_tp));
        i32 rc = actions_parse(actions, &parts.actions);
        if (rc != 0) {
            PR_ERR("__actions_parse error:%d", rc);
            parts.actions = nullptr;
            return rc;
        }
        // This is the "ruleType" of the JSON, 0 when absent. The parameter rule_type is another
        // value, which picks the store's list.
        parts.actions->rule_type = rule_tp;
        if (parts.conds != nullptr) {
            parts.conds->rule_type = rule_tp;
        }
        parts.rule = __cr_and_init_scene_linkage(id_text, parts.conds, parts.actions);
        // Without a record both sets are still separate, and the destructor's other branch frees
        // them.
        if (parts.rule == nullptr) {
            PR_ERR("__cr_and_init_scene_linkage error");
            return OPRT_MALLOC_FAILED;
        }
        PR_DEBUG("idx:%d scene id:%s", idx, parts.rule->rule_id);
        conditions_dump_print(parts.conds);
        actions_dump_print(parts.actions);
        rc = __add_scene_linkage_2_manage(parts.rule, rule_type);
        // A rule that was not added still belongs to parts and is freed on return.
        if (rc != 0) {
            PR_ERR("__add_scene_linkage_2_manage error:%d", rc);
            return rc;
        }
        // All three must be cleared together. With only rule set to null, the destructor would
        // free the two sets that the stored rule still uses.
        parts.rule = nullptr;
        parts.conds = nullptr;
        parts.actions = nullptr;
    }
    if (id_buffer != nullptr) {
        // Only an id a rule record could hold is handed on: a cut one would
        // name another rule in the localize report.
        if (id_text != nullptr && strlen(id_text) <= kRuleIdLen) {
            strcpy(id_buffer, id_text);
        } else {
            PR_ERR("skipped rule id not reported:%s", id_text != nullptr ? id_text : "(not a text)");
        }
    }
    return 0;
}

}  // namespace

// With an array, each rule overwrites id_buffer, so the caller gets the last reported id only.
i32 __scene_linkage_parse_and_add_2_mag(const char *text, u8 rule_type, char *id_buffer)
{
    if (text == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("__scene_linkage_parse_and_add_2_mag rule_type:%d %s", rule_type, text);
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("vx_cJSON_Parse error,string:%s", text);
        return OPRT_NOT_JSON;
    }
    // A lone object is treated as a list of one; an empty array is an error.
    const bool array = cJSON_IsArray(root);
    const int count = array ? cJSON_GetArraySize(root) : 1;
    if (count == 0) {
        PR_ERR("no array size,string:%s", text);
        cJSON_Delete(root);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("scene num:%d", count);
    i32 rc = 0;
    for (int i = 0; i < count && rc == 0; ++i) {
        rc = parse_rule(array ? cJSON_GetArrayItem(root, i) : root, i, rule_type, id_buffer, text);
    }
    // The id and expression texts passed on during the loop point into this tree, so it can go
    // only after the last rule.
    cJSON_Delete(root);
    return rc;
}

VEXO_API i32 scene_linkage_parse_and_add_2_mag(const char *text)
{
    // Before start-up the text is dropped unread and 0 is returned, so 0 does not prove that a
    // rule was added.
    if (scene_lnkage_mag.inited != 1) {
        return 0;
    }
    return __scene_linkage_parse_and_add_2_mag(text, 0, nullptr);
}
