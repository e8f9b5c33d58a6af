// The model a key-value store is checked against by the fuzz targets over
// the flash store and the file store: what the store held when it opened,
// and the names the target owns (a fixed list sharing one prefix).
//
// What must hold: the values readable after opening stay readable with
// their bytes through every change of other names and every reopening
// until a format; the target's names read back what was last written,
// through deletes by name and by prefix; and a store that opened opens
// again.
//
// A store adapter gives:
//   Found read(const char *name, std::string *value);
//   Walk walk();                       // every value, in the store's order
//   bool write(const char *name, const std::string &value);
//   bool remove(const char *name);     // also true for an absent name
//   bool remove_prefix(const char *prefix);
//   bool prefix_in_use(const char *prefix);
//   bool format();
//   bool reopen();
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"

namespace fuzz {

enum class Found { kValue, kAbsent, kFailed };

// The values a walk over every name read, how many failed their check, and
// how the walk ended.
struct Walk {
    std::multiset<std::string> values;
    u32 damaged = 0;
    i32 end = 0;
    bool operator==(const Walk &o) const { return values == o.values && damaged == o.damaged && end == o.end; }
};

template <typename Store>
class Model {
public:
    Model(Store &store, std::vector<const char *> names, const char *prefix)
        : store_(store), names_(std::move(names)), prefix_(prefix), usable_(names_.size())
    {
        for (size_t n = 0; n < names_.size(); ++n) {
            std::string ignored;
            usable_[n] = store_.read(names_[n], &ignored) == Found::kAbsent;
        }
        prefix_free_ = !store_.prefix_in_use(prefix_);
        before_ = store_.walk();
    }

    // Operations of two bytes: kind and name, and a value length of
    // argument * scale bytes (+ 1 when empty values are refused).
    void run(Reader &in, u32 scale, u32 at_least)
    {
        for_each_op(in, 12, [this, scale, at_least](unsigned step, u8 op, u8 arg) {
            const size_t n = (op >> 3) % names_.size();
            switch (op % 8) {
            case 3:
                if (usable_[n]) {
                    resync(store_.remove(names_[n]), n);
                }
                break;
            case 4:
                if (prefix_free_) {
                    resync(store_.remove_prefix(prefix_), names_.size());
                }
                break;
            case 5:
                if (store_.format()) {
                    formatted();
                }
                break;
            case 6:
                reopen();
                break;
            default:
                if (usable_[n]) {
                    const std::string v = value_for(step, arg * scale + at_least);
                    if (store_.write(names_[n], v)) {
                        model_[n] = v;
                    }
                }
                break;
            }
        });
        expect();
        reopen();
    }

private:
    void expect()
    {
        for (size_t n = 0; n < names_.size(); ++n) {
            if (!usable_[n]) {
                continue;
            }
            std::string got;
            const Found f = store_.read(names_[n], &got);
            const auto it = model_.find(n);
            if (it == model_.end()) {
                check(f == Found::kAbsent, "a deleted or never written name is found");
            } else {
                check(f == Found::kValue && got == it->second, "a written value does not read back");
            }
        }
        Walk now = store_.walk();
        for (const auto &kv : model_) {
            const auto it = now.values.find(kv.second);
            check(it != now.values.end(), "a written value is missing from the walk");
            now.values.erase(it);
        }
        check(now == before_, "the values the store held changed");
    }

    // After a delete of one name (or of all, when one is past the last):
    // when done, those names are gone; when not, what is gone was deleted
    // all the same, and the rest reads as before.
    void resync(bool done, size_t one)
    {
        for (size_t n = 0; n < names_.size(); ++n) {
            std::string ignored;
            const Found f = store_.read(names_[n], &ignored);
            if (done && (one == names_.size() || one == n)) {
                check(f == Found::kAbsent || !usable_[n], "a deleted name is still found");
            }
            if (f == Found::kAbsent) {
                model_.erase(n);
            }
        }
        expect();
    }

    void formatted()
    {
        before_ = store_.walk();
        check(before_.values.empty() && before_.damaged == 0, "a formatted store holds values");
        model_.clear();
        usable_.assign(names_.size(), true);
        prefix_free_ = true;
        expect();
    }

    void reopen()
    {
        check(store_.reopen(), "a store that opened does not open again");
        expect();
    }

    Store &store_;
    std::vector<const char *> names_;
    const char *prefix_;
    std::vector<bool> usable_;  // names the store did not hold
    bool prefix_free_ = false;  // no name the store held begins with the prefix
    Walk before_;
    std::map<size_t, std::string> model_;
};

}  // namespace fuzz
