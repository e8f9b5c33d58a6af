// Edits, lookups and scene recording of the member store. The member list
// lives only as compact JSON text: every edit parses it, changes the tree
// and prints it back; the worker writes the text later.
#include "group_scene.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "group_scene_priv.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "vexo_guard.h"

namespace grp_sce
{
namespace
{

// Both codes go to API callers as they are. An edit that ends with either has changed just its
// private tree, so the member text in memory stays as it was.
constexpr i32 kNotJson = -1;
constexpr i32 kDamaged = -9;

// Tells finish what an edit's tree should become: Save prints it into the list, Empty drops the
// list and clears the files.
enum class Ending { Save, Empty, None };

// Owns the parsed tree for one call, so each early return frees it. Pass it by reference: a copy
// would delete the same root twice.
struct Tree {
    cJSON *root = nullptr;
    ~Tree() { cJSON_Delete(root); }
};

// Parses the member list (an empty array when there is none).
i32 open_tree(Tree &t)
{
    const char *text = info().list;
    // With no list an edit starts from an empty array, so the first add needs no special case.
    // Lookups treat a missing list differently, see open_lookup.
    t.root = text != nullptr ? cJSON_Parse(text) : cJSON_CreateArray();
    if (t.root == nullptr || !cJSON_IsArray(t.root)) {
        PR_ERR("Json is null.");
        return kNotJson;
    }
    return 0;
}

// Second half of an edit, run with the store mutex held, because it replaces the text that lookups
// and the worker read.
void finish(Tree &t, Ending ending, bool is_add)
{
    Info &s = info();
    if (ending == Ending::Empty) {
        Free(s.list);
        // NULL is the "no members" state. The next open_tree then starts from an empty array
        // again.
        s.list = nullptr;
        clear_files();
        return;
    }
    if (ending != Ending::Save) {
        return;
    }
    char *printed = cJSON_PrintUnformatted(t.root);
    if (printed == nullptr) {
        if (is_add) {
            PR_WARN("NO json str.");
        }
        return;
    }
    const size_t len = std::strlen(printed);
    // The printed buffer belongs to cJSON's allocator, while the list is released with Free, so
    // the text is copied into Malloc memory. The old list is freed only once the copy exists; if
    // printing or allocating fails, it stays in place.
    char *text = static_cast<char *>(Malloc(static_cast<u32>(len) + 1));
    if (text != nullptr) {
        std::memcpy(text, printed, len + 1);
        Free(s.list);
        s.list = text;
        // Set after the new text is in place, to ask the worker for a later save. The edit itself
        // writes no file here.
        s.save_needed.store(1);
    } else if (is_add) {
        PR_WARN("NO json str.");
    }
    cJSON_free(printed);
}

// Returns a pointer into the tree, valid until the tree or that device object is deleted; nullptr
// when the element is no object or has no string "dev".
const char *dev_of(const cJSON *obj)
{
    if (!cJSON_IsObject(obj)) {
        return nullptr;
    }
    const cJSON *dev = cJSON_GetObjectItem(obj, "dev");
    return cJSON_IsString(dev) ? dev->valuestring : nullptr;
}

// Builds one dev_list element, for example {"dev":"abc","dpid":[3]}. The caller must attach it to
// a tree, which then owns it.
cJSON *new_dev(const char *dev, u8 dpid)
{
    cJSON *obj = cJSON_CreateObject();
    cJSON *dps = cJSON_CreateArray();
    cJSON_AddItemToArray(dps, cJSON_CreateNumber(dpid));
    cJSON_AddStringToObject(obj, "dev", dev);
    cJSON_AddItemToObject(obj, "dpid", dps);
    return obj;
}

// Merges one DP into the entry without creating duplicates: a device stored with [1,3] stays the
// same for DP 3 and becomes [1,3,5] for DP 5. An unknown device is appended with that one DP.
void add_dev_into_entry(cJSON *entry, const char *dev, u8 dpid)
{
    cJSON *list = cJSON_GetObjectItem(entry, "dev_list");
    if (!cJSON_IsArray(list)) {
        return;
    }
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        const char *id = dev_of(item);
        // The scan ends at an element without a readable id and adds nothing, so the entry stays
        // as it is.
        if (id == nullptr) {
            return;
        }
        if (std::strcmp(id, dev) != 0) {
            continue;
        }
        cJSON *dps = cJSON_GetObjectItem(item, "dpid");
        if (!cJSON_IsArray(dps)) {
            return;
        }
        cJSON *dp = nullptr;
        cJSON_ArrayForEach(dp, dps)
        {
            if (cJSON_IsNumber(dp) && dp->valueint == dpid) {
                return;
            }
        }
        cJSON_AddItemToArray(dps, cJSON_CreateNumber(dpid));
        return;
    }
    cJSON_AddItemToArray(list, new_dev(dev, dpid));
}

// An entry is identified by the pair of group and scene, with scene 0 standing for the group
// itself. Adding "abc" to group 5 in an empty store gives
// [{"grp":5,"sce":0,"dev_list":[{"dev":"abc","dpid":[0]}]}]. The caller holds the store mutex.
i32 add_group_scene(u16 grp, u16 sce, const char *dev, u8 dpid)
{
    Tree t;
    i32 rc = open_tree(t);
    if (rc != 0) {
        return rc;
    }
    cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, t.root)
    {
        u16 g = 0;
        u16 s = 0;
        // Entries are checked up to the match, so a damaged one standing before it refuses the
        // add, while one behind it is not reached.
        if (!entry_id(entry, "grp", &g) || !entry_id(entry, "sce", &s)) {
            PR_ERR("group scene entry damaged");
            return kDamaged;
        }
        if (g == grp && s == sce) {
            add_dev_into_entry(entry, dev, dpid);
            finish(t, Ending::Save, true);
            return 0;
        }
    }
    cJSON *obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "grp", grp);
    cJSON_AddNumberToObject(obj, "sce", sce);
    cJSON *list = cJSON_AddArrayToObject(obj, "dev_list");
    cJSON_AddItemToArray(list, new_dev(dev, dpid));
    cJSON_AddItemToArray(t.root, obj);
    finish(t, Ending::Save, true);
    return 0;
}

// Removes every device object of the id; true when the entry is left empty.
bool remove_dev(cJSON *entry, const char *dev)
{
    cJSON *list = cJSON_GetObjectItem(entry, "dev_list");
    if (!cJSON_IsArray(list)) {
        return false;
    }
    cJSON *item = list->child;
    while (item != nullptr) {
        // Taken before the deletion, which frees item and its next pointer.
        cJSON *next = item->next;
        const char *id = dev_of(item);
        if (id != nullptr && std::strcmp(id, dev) == 0) {
            cJSON_Delete(cJSON_DetachItemViaPointer(list, item));
        }
        item = next;
    }
    // An empty dev_list tells the caller to delete the whole entry, so that no group or scene
    // without devices is left behind.
    return cJSON_GetArraySize(list) == 0;
}

// Calls fn(entry, group id) for each entry in order (fn may remove the
// entry; it returns false to stop); -9 at an entry without "grp".
template <typename Fn>
i32 walk_groups(Tree &t, Fn fn)
{
    cJSON *entry = t.root->child;
    while (entry != nullptr) {
        // Read before fn runs, because fn may delete the entry.
        cJSON *next = entry->next;
        u16 g = 0;
        if (!entry_id(entry, "grp", &g)) {
            PR_ERR("group scene entry lacks grp");
            return kDamaged;
        }
        if (!fn(entry, g)) {
            break;
        }
        entry = next;
    }
    return 0;
}

// Removes the device from the first entry of the group (all_groups: from
// every entry).
i32 del_dev(bool all_groups, u16 grp, const char *dev)
{
    // All removals happen in this tree first. If the walk meets a damaged entry later on, the
    // function returns before finish, and the removals already made are dropped with the tree.
    Tree t;
    i32 rc = open_tree(t);
    if (rc != 0) {
        return rc;
    }
    rc = walk_groups(t, [&](cJSON *entry, u16 g) {
        if (!all_groups && g != grp) {
            return true;
        }
        if (remove_dev(entry, dev)) {
            cJSON_Delete(cJSON_DetachItemViaPointer(t.root, entry));
        }
        // False ends the walk after the first entry of the group. With entries (5,0) and (5,2), a
        // removal for group 5 touches just (5,0); with all_groups set the walk goes on to the end.
        return all_groups;
    });
    if (rc != 0) {
        return rc;
    }
    // When no entry remains, the list becomes NULL and the files are emptied at once, instead of
    // saving the text "[]".
    finish(t, cJSON_GetArraySize(t.root) != 0 ? Ending::Save : Ending::Empty, false);
    return 0;
}

// Matches on the group id alone, so the entry with scene 0 and those of the group's scenes go
// together.
i32 del_grp(u16 grp)
{
    if (info().list == nullptr) {
        PR_DEBUG("No grp sce list.");
        return 0;
    }
    Tree t;
    i32 rc = open_tree(t);
    if (rc != 0) {
        return rc;
    }
    bool removed = false;
    rc = walk_groups(t, [&](cJSON *entry, u16 g) {
        if (g == grp) {
            cJSON_Delete(cJSON_DetachItemViaPointer(t.root, entry));
            removed = true;
        }
        return true;
    });
    if (rc != 0) {
        return rc;
    }
    // If the group had no entry, the text is not printed again and no save is requested.
    if (removed) {
        finish(t, cJSON_GetArraySize(t.root) != 0 ? Ending::Save : Ending::Empty, false);
    }
    return 0;
}

// A private tree of the member list for a lookup.
i32 open_lookup(Tree &t)
{
    // A lookup reports a missing list as an error, whereas an edit would go on with an empty
    // array.
    if (info().list == nullptr) {
        PR_DEBUG("Grp sce list is null.");
        return OPRT_INVALID_PARM;
    }
    return open_tree(t);
}

bool holds_dev(const cJSON *entry, const char *dev)
{
    const cJSON *list = cJSON_GetObjectItem(entry, "dev_list");
    const cJSON *item = nullptr;
    // cJSON_ArrayForEach accepts a NULL list, so an entry without "dev_list" simply holds no
    // device.
    cJSON_ArrayForEach(item, list)
    {
        const char *id = dev_of(item);
        if (id != nullptr && std::strcmp(id, dev) == 0) {
            return true;
        }
    }
    return false;
}

i32 null_id()
{
    PR_DEBUG("Parma is null.");
    return OPRT_INVALID_PARM;
}

}  // namespace

// Leaves *out untouched on failure. The number is cut to its low 16 bits: 65541 would be read as
// 5.
bool entry_id(const cJSON *entry, const char *key, u16 *out)
{
    if (!cJSON_IsObject(entry)) {
        return false;
    }
    const cJSON *item = cJSON_GetObjectItem(entry, key);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    *out = static_cast<u16>(item->valueint);
    return true;
}

// Serves both the scene recording and the worker's query list. Repeated DPs are not filtered:
// recording DP 3 twice fills two slots and makes cnt 2; add_dev_into_entry later stores it once.
i32 add_dev_dp(DevTmp **head, u32 *cnt, const char *dev, u8 dpid)
{
    for (DevTmp *e = *head; e != nullptr; e = e->next) {
        if (std::strcmp(e->dev, dev) != 0) {
            continue;
        }
        for (u32 i = 0; i < kDpSlots; ++i) {
            // Zero marks a free slot, so a DP of 0 raises cnt but leaves its slot free for the
            // next one.
            if (e->dp[i] == 0) {
                e->dp[i] = dpid;
                ++e->cnt;
                return 0;
            }
        }
        return 0;
    }
    auto *e = static_cast<DevTmp *>(Malloc(sizeof(DevTmp)));
    if (e == nullptr) {
        PR_ERR("Malloc err");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(e, 0, sizeof(*e));
    // dev has one byte more than is copied here, and the memset cleared it, so even a 25-character
    // id ends in a NUL.
    std::strncpy(e->dev, dev, kDevIdMax);
    e->dp[0] = dpid;
    e->cnt = 1;
    e->next = *head;
    *head = e;
    ++*cnt;
    return 0;
}

// Leaves the head NULL and the count 0, so the list can be filled again straight away.
void free_dev_list(DevTmp **head, u32 *cnt)
{
    while (*head != nullptr) {
        DevTmp *e = *head;
        *head = e->next;
        Free(e);
    }
    *cnt = 0;
}

}  // namespace grp_sce

using namespace grp_sce;

VEXO_API i32 group_add_store_handle(u16 grp_no, const char *dev_id)
{
    if (dev_id == nullptr) {
        return null_id();
    }
    vexo::MutexGuard guard(info().mutex);
    // A group member has no DPs of its own. It is stored as scene 0 with DP 0, and the re-query
    // later takes its DP from the command.
    return add_group_scene(grp_no, 0, dev_id, 0);
}

VEXO_API i32 scene_add_store_handle(u16 grp_no, u16 sce_no, const char *dev_id)
{
    if (dev_id == nullptr) {
        return null_id();
    }
    Info &s = info();
    vexo::MutexGuard guard(s.mutex);
    // Only marks the recording as used; the next group_scene_add_scene_tmp frees it. Until then,
    // further devices of the same scene can still be added from it.
    s.clear_pending = 1;
    const DevTmp *e = s.rec;
    while (e != nullptr && std::strncmp(e->dev, dev_id, kDevIdMax + 1) != 0) {
        e = e->next;
    }
    if (e == nullptr) {
        PR_ERR("Scene dev list is null.");
        return OPRT_COM_ERROR;
    }
    // The engine reports this result to the cloud: the first failing add.
    i32 first = 0;
    // Each recorded DP is a full parse, change and print of the list. A failing DP does not stop
    // the ones after it.
    for (u32 i = 0; i < kDpSlots; ++i) {
        if (e->dp[i] == 0) {
            continue;
        }
        const i32 rc = add_group_scene(grp_no, sce_no, dev_id, e->dp[i]);
        if (rc != 0 && first == 0) {
            first = rc;
        }
    }
    return first;
}

VEXO_API i32 group_scene_add_scene_tmp(const char *dev_id, u8 dpid)
{
    if (dev_id == nullptr || dev_id[0] == '\0') {
        return null_id();
    }
    Info &s = info();
    vexo::MutexGuard guard(s.mutex);
    // The first DP recorded after a scene was stored starts a fresh list, so DPs of the previous
    // scene do not leak into the new one.
    if (s.clear_pending == 1) {
        PR_DEBUG("Clear all scene tmp table.");
        free_dev_list(&s.rec, &s.rec_cnt);
        s.clear_pending = 0;
    }
    return add_dev_dp(&s.rec, &s.rec_cnt, dev_id, dpid);
}

VEXO_API i32 group_scene_del_store_by_grp_dev(u16 grp_no, const char *dev_id)
{
    if (dev_id == nullptr) {
        return null_id();
    }
    vexo::MutexGuard guard(info().mutex);
    return del_dev(false, grp_no, dev_id);
}

VEXO_API i32 group_scene_del_store_by_dev(const char *dev_id)
{
    if (dev_id == nullptr) {
        return null_id();
    }
    vexo::MutexGuard guard(info().mutex);
    return del_dev(true, 0, dev_id);
}

VEXO_API i32 group_scene_del_store_by_grp(u16 grp_id)
{
    vexo::MutexGuard guard(info().mutex);
    return del_grp(grp_id);
}

VEXO_API i32 get_one_dev_by_group_scene(u16 grp_id, u16 sce_id, i32 index, char *out)
{
    if (out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard guard(info().mutex);
    Tree t;
    i32 rc = open_lookup(t);
    if (rc != 0) {
        return rc;
    }
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, t.root)
    {
        u16 g = 0;
        u16 s = 0;
        if (!entry_id(entry, "grp", &g) || !entry_id(entry, "sce", &s)) {
            return kDamaged;
        }
        if (g != grp_id || s != sce_id) {
            continue;
        }
        // Done once the entry is found, so an index out of range or a damaged device list leaves
        // an empty string in out.
        out[0] = '\0';
        const cJSON *list = cJSON_GetObjectItem(entry, "dev_list");
        if (!cJSON_IsArray(list)) {
            return kDamaged;
        }
        const i32 num = cJSON_GetArraySize(list);
        // Indexes count from 0: with two devices, 0 and 1 are valid and 2 is refused.
        if (index < 0 || index >= num) {
            PR_ERR("Get dev index error, num:%d, index:%d.", num, index);
            return OPRT_COM_ERROR;
        }
        const char *id = dev_of(cJSON_GetArrayItem(list, index));
        if (id == nullptr) {
            return kDamaged;
        }
        // The host's buffer is 25 bytes: a 25-character id fills it unterminated.
        std::strncpy(out, id, kDevIdMax);
        return 0;
    }
    return 0;
}

VEXO_API i32 get_one_group_by_dev(u16 *grp_id, u16 *sce_id, i32 index, const char *dev_id)
{
    if (grp_id == nullptr || sce_id == nullptr || dev_id == nullptr) {
        return OPRT_INVALID_PARM;
    }
    vexo::MutexGuard guard(info().mutex);
    Tree t;
    i32 rc = open_lookup(t);
    if (rc != 0) {
        return rc;
    }
    i32 n = 0;
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, t.root)
    {
        u16 g = 0;
        u16 s = 0;
        if (!entry_id(entry, "grp", &g) || !entry_id(entry, "sce", &s)) {
            return kDamaged;
        }
        if (!holds_dev(entry, dev_id)) {
            continue;
        }
        // n counts just the entries that hold the device. If it is in the first and third entry,
        // index 1 gives the ids of the third.
        if (n++ == index) {
            *grp_id = g;
            *sce_id = s;
            PR_DEBUG("Find grp_id:%u, sce_id:%u, dev:%s.", g, s, dev_id);
            return 0;
        }
    }
    return 0;
}
