// Ownership of a cJSON tree for a scope: deleted when the holder goes,
// whether it was handed in or filled through out() by a call that hands
// trees over.
#pragma once

#include <cjson/cJSON.h>

namespace vexo
{

class JsonTree
{
   public:
    explicit JsonTree(cJSON *root = nullptr) : root_(root) {}
    ~JsonTree() { cJSON_Delete(root_); }
    JsonTree(const JsonTree &) = delete;
    JsonTree &operator=(const JsonTree &) = delete;
    cJSON *get() const { return root_; }
    cJSON **out() { return &root_; }

   private:
    cJSON *root_;
};

}  // namespace vexo
