/*
 * Answers the two linkage calls from one process-wide rule set guarded by a mutex. Tests or the
 * command loop fill the set and may queue scripted answers; answer() then parses each request,
 * records it, and uses a matching script or else builds the page from the rules. Records stay
 * readable until reset(). The private helpers take() and page() don't lock, so they must be called
 * with the mutex held, as answer() does.
 */
#include "linkage_api.h"

#include <cjson/cJSON.h>

#include <cstdlib>

#include "sim_wire.h"

namespace cloud_sim
{
namespace
{

// A missing member, a value of another type and a null object all give "". `present` tells a
// missing string from an empty one.
std::string text_of(const cJSON *obj, const char *name, bool *present = nullptr)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (present != nullptr) {
        *present = cJSON_IsString(item);
    }
    return cJSON_IsString(item) ? item->valuestring : "";
}

// Numbers are expected as JSON strings: "20" gives 20, while a bare 20, an empty string or a
// missing member gives -1.
int number_text(const cJSON *obj, const char *name)
{
    const std::string t = text_of(obj, name);
    return t.empty() ? -1 : atoi(t.c_str());
}

std::string rule_id(const std::string &rule)
{
    cJSON *j = cJSON_Parse(rule.c_str());
    const std::string id = text_of(j, "id");
    cJSON_Delete(j);
    return id;
}

// Compares whole entries, so "1" isn't found in "12,3": the entries tested are "12" and then "3".
// Spaces around commas count as part of an entry.
bool listed(const std::string &ids, const std::string &id)
{
    size_t start = 0;
    while (start <= ids.size()) {
        const size_t comma = ids.find(',', start);
        const size_t end = comma == std::string::npos ? ids.size() : comma;
        if (ids.compare(start, end - start, id) == 0) {
            return true;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return false;
}

}  // namespace

LinkageRules &LinkageRules::instance()
{
    static LinkageRules rules;
    return rules;
}

void LinkageRules::set(const std::vector<std::string> &rules, long long gmt_modified)
{
    std::lock_guard<std::mutex> lock(mu_);
    rules_ = rules;
    gmt_ = gmt_modified;
}

void LinkageRules::set_total(int total)
{
    std::lock_guard<std::mutex> lock(mu_);
    total_ = total;
}

void LinkageRules::script_page(int offset, const Answer &answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    page_scripts_.emplace_back(offset, answer);
}

void LinkageRules::script_single(const Answer &answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    single_scripts_.emplace_back(0, answer);
}

void LinkageRules::reset()
{
    std::lock_guard<std::mutex> lock(mu_);
    rules_.clear();
    gmt_ = 0;
    total_ = -1;
    page_scripts_.clear();
    single_scripts_.clear();
    queries_.clear();
    localized_.clear();
}

std::vector<LinkageRules::Query> LinkageRules::queries() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
}

std::vector<LinkageRules::Localize> LinkageRules::localized() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return localized_;
}

// Uses the first script with this key. The answer is copied out before its count drops: with times
// = 2 the second use brings it to 0 and removes the script. A script with times = 0 stays, and
// hides later ones with the same key.
bool LinkageRules::take(std::vector<std::pair<int, Answer>> &scripts, int key, Answer *out)
{
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (it->first != key) {
            continue;
        }
        *out = it->second;
        if (it->second.times > 0 && --it->second.times == 0) {
            scripts.erase(it);
        }
        return true;
    }
    return false;
}

std::string LinkageRules::page(const Query &q) const
{
    cJSON *out = cJSON_CreateObject();
    const int size = static_cast<int>(rules_.size());
    // The total covers the whole set, not this page, so a caller can tell whether more pages
    // follow.
    cJSON_AddNumberToObject(out, "totalCount", total_ >= 0 ? total_ : size);
    cJSON_AddNumberToObject(out, "gmtModified", static_cast<double>(gmt_));
    cJSON *arr = cJSON_AddArrayToObject(out, "rules");
    if (q.has_ids) {
        // Rules come in the order of the set, not of the requested ids, and unknown ids are passed
        // over.
        for (const std::string &r : rules_) {
            if (listed(q.rule_ids, rule_id(r))) {
                cJSON_AddItemToArray(arr, cJSON_Parse(r.c_str()));
            }
        }
    } else {
        // With 60 rules, offset 50 and limit 20, this gives rules 50 to 59. An offset of -1, from
        // a request without one, gives an empty list.
        for (int i = q.offset; i >= 0 && i < size && i < q.offset + q.limit; ++i) {
            cJSON_AddItemToArray(arr, cJSON_Parse(rules_[static_cast<size_t>(i)].c_str()));
        }
    }
    return json_take_text(out);
}

// For any other API this returns false and leaves `out` untouched, so the caller can go on to
// other handlers. Linkage calls are recorded before they are answered, including those that a
// script answers with an error.
bool LinkageRules::answer(const std::string &api, const std::string &body, Answer *out)
{
    if (api != kLinkageQueryApi && api != kLinkageLocalizeApi) {
        return false;
    }
    cJSON *req = cJSON_Parse(body.c_str());
    std::lock_guard<std::mutex> lock(mu_);
    if (api == kLinkageLocalizeApi) {
        localized_.push_back({text_of(req, "ruleIds"), text_of(req, "linkageType")});
        cJSON_Delete(req);
        out->result = "true";
        return true;
    }
    Query q;
    q.offset = number_text(req, "offset");
    q.limit = number_text(req, "limit");
    q.rule_ids = text_of(req, "ruleIds", &q.has_ids);
    q.linkage_type = text_of(req, "linkageType");
    cJSON_Delete(req);
    queries_.push_back(q);
    // Single-rule scripts all have key 0, so they match whatever ids are asked for; page scripts
    // match on the exact offset.
    const bool scripted = q.has_ids ? take(single_scripts_, 0, out) : take(page_scripts_, q.offset, out);
    // A fault on the wire (a stall, a delay, a cut) carries the real page.
    if (!scripted || (out->result.empty() && out->error_code.empty() && out->raw_body.empty())) {
        out->result = page(q);
    }
    return true;
}

std::string linkage_notice(int notice_type, const std::string &rule_id, int linkage_type)
{
    cJSON *out = cJSON_CreateObject();
    cJSON_AddNumberToObject(out, "noticeType", notice_type);
    if (linkage_type >= 0) {
        cJSON_AddNumberToObject(out, "linkageType", linkage_type);
    }
    // Only "-" leaves the member out; an empty id is written as "".
    if (rule_id != "-") {
        cJSON_AddStringToObject(out, "ruleId", rule_id.c_str());
    }
    return json_take_text(out);
}

}  // namespace cloud_sim
