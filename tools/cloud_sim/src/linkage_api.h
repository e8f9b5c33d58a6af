// The linkage-rule calls of the cloud stand-in: the paged rule query and the
// localize report, answered from one scripted rule set, with faults that a
// test puts on a given page or on single-rule fetches.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"

namespace cloud_sim
{

constexpr const char *kLinkageQueryApi = "vexo.device.linkage.rule.query";
constexpr const char *kLinkageLocalizeApi = "vexo.device.linkage.rule.localize";

// The cloud's linkage rules, one set per process (tests run one cloud).
class LinkageRules
{
   public:
    static LinkageRules &instance();

    // One query as received.
    struct Query {
        int offset = -1;
        int limit = -1;
        bool has_ids = false;
        std::string rule_ids;
        std::string linkage_type;
    };
    // One localize report as received.
    struct Localize {
        std::string rule_ids;
        std::string linkage_type;
    };

    // The rule objects (JSON texts, each with its "id") and the set's stamp.
    void set(const std::vector<std::string> &rules, long long gmt_modified);
    // The "totalCount" answered; -1 (the default) answers the set's size.
    void set_total(int total);
    // The next `answer.times` (0: every) queries of that offset without rule
    // ids get this answer instead of the page.
    void script_page(int offset, const Answer &answer);
    // The same for queries with rule ids.
    void script_single(const Answer &answer);
    // Empties the set, the scripts and the records.
    void reset();

    std::vector<Query> queries() const;
    std::vector<Localize> localized() const;

    // Records a linkage call and fills its answer; false for other APIs.
    bool answer(const std::string &api, const std::string &body, Answer *out);

   private:
    std::string page(const Query &q) const;
    bool take(std::vector<std::pair<int, Answer>> &scripts, int key, Answer *out);

    mutable std::mutex mu_;
    std::vector<std::string> rules_;
    long long gmt_ = 0;
    int total_ = -1;
    std::vector<std::pair<int, Answer>> page_scripts_;
    std::vector<std::pair<int, Answer>> single_scripts_;
    std::vector<Query> queries_;
    std::vector<Localize> localized_;
};

// The "data" of a protocol-49 notice; a linkage type below 0 is left out,
// a rule id of "-" too.
std::string linkage_notice(int notice_type, const std::string &rule_id, int linkage_type = 1);

}  // namespace cloud_sim
