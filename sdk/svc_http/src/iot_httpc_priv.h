// Shared inside the cloud API: small owners, bounded copies, the gateway's
// keys read under its lock.
#pragma once

#include <cjson/cJSON.h>
#include <string.h>

#include <atomic>

#include "mem_pool.h"
#include "vexo_hal.h"
#include "vexo_types.h"

namespace vexo::httpc
{

// Frees a Malloc'd buffer when it goes out of scope.
class Buffer
{
   public:
    explicit Buffer(u32 size) : p_(static_cast<char *>(Malloc(size))), size_(size)
    {
        if (p_ != nullptr) {
            memset(p_, 0, size);
        }
    }
    ~Buffer() { Free(p_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char *get() const { return p_; }
    u32 size() const { return size_; }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    char *p_;
    u32 size_;
};

// Deletes a cJSON tree when it goes out of scope.
class Json
{
   public:
    explicit Json(cJSON *j = nullptr) : j_(j) {}
    ~Json() { cJSON_Delete(j_); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    cJSON *get() const { return j_; }
    cJSON *release()
    {
        cJSON *j = j_;
        j_ = nullptr;
        return j;
    }
    void reset(cJSON *j)
    {
        cJSON_Delete(j_);
        j_ = j;
    }

   private:
    cJSON *j_;
};

// The unformatted text of a tree, in a Malloc'd buffer with extra free
// bytes after the text (for the envelope's time member); NULL on failure.
char *print_with_room(const cJSON *json, u32 room, u32 *size);

// A string member of at most max_len characters: 0; -9 absent or not a
// string, or empty when required; -2 longer than max_len.
i32 bounded_text(const cJSON *obj, const char *name, size_t max_len, bool allow_empty = false);

// Copies src into dst[dst_size], cut at dst_size - 1 and NUL-terminated.
void copy_text(char *dst, size_t dst_size, const char *src);

// A mutex created on first use.
mutex_handle lazy_mutex(std::atomic<mutex_handle> &slot);

// The gateway's ids and keys as one consistent copy.
struct GwIds {
    char dev_id[26];
    char sec_key[17];
    char uuid[26];
    char auth_key[33];
};
void gw_ids(GwIds *out);

}  // namespace vexo::httpc
