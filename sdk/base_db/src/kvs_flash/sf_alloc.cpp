// Page allocation of the flash key-value store: record pages and the runs
// of data pages (extents) of a value, from the in-memory page map only.
#include <string.h>

#include "sf_core.h"
#include "uni_log.h"

namespace vexo::sf {
namespace {

// Calls on_free(page, new_run) for every free page from the allocation
// cursor on, wrapping once round the area, until it returns true. A fully
// taken map byte is passed over whole. A run is a sequence of free pages
// with consecutive numbers inside one block.
template <typename OnFree>
void scan_free_pages(const sf_flash_hand_s *h, OnFree on_free)
{
    const u32 total = h->total_pages;
    u32 p = h->alloc_cursor % total;
    bool in_run = false;
    u32 prev = 0;
    for (u32 visited = 0; visited < total;) {
        if (h->page_map[p / 8] == 0xFF) {
            const u32 step = 8 - p % 8;
            visited += step;
            p = (p + step) % total;
            in_run = false;
            continue;
        }
        if (page_taken(h, p)) {
            in_run = false;
        } else {
            const bool new_run = !in_run || p != prev + 1 || p % h->block_pages == 0;
            if (on_free(p, new_run)) {
                return;
            }
            in_run = true;
            prev = p;
        }
        ++visited;
        p = (p + 1) % total;
    }
}

void release_elem(sf_flash_hand_s *h, const sf_data_elem_s &e)
{
    for (u32 p = e.start_page; p <= e.end_page; ++p) {
        page_release(h, e.block * h->block_pages + p);
    }
}

// The first extent of one page, else of two, and so on up to max_pages;
// cnt when none is that small.
u32 find_least_page_num(const sf_data_elem_s *elems, u32 cnt, u32 max_pages)
{
    for (u32 size = 1; size <= max_pages; ++size) {
        for (u32 i = 0; i < cnt; ++i) {
            if (elem_pages(elems[i]) == size) {
                return i;
            }
        }
    }
    return cnt;
}

}  // namespace

i32 __sf_alloc_page(sf_flash_hand_s *h, u32 *block, u32 *page)
{
    if (h->free_pages == 0) {
        return SF_ERR_NO_SPACE;
    }
    for (u32 i = 0; i < h->total_pages; ++i) {
        const u32 p = (h->alloc_cursor + i) % h->total_pages;
        if (!page_taken(h, p)) {
            page_take(h, p);
            h->alloc_cursor = (p + 1) % h->total_pages;
            *block = p / h->block_pages;
            *page = p % h->block_pages;
            return SF_OK;
        }
    }
    return SF_ERR_CONFIG;
}

i32 __sf_free_page(sf_flash_hand_s *h, u32 block, u32 page)
{
    if (block >= h->block_cnt || page >= h->block_pages) {
        return SF_ERR_PARAM;
    }
    page_release(h, block * h->block_pages + page);
    return SF_OK;
}

void __sf_free_data_by_elem(sf_flash_hand_s *h, const sf_data_elem_s *elems, u32 cnt)
{
    for (u32 i = 0; i < cnt; ++i) {
        release_elem(h, elems[i]);
    }
}

// The value is split into at most as many extents as fit into the record's
// page; when free space is more fragmented than that, the smallest runs
// taken so far are given up for later ones.
i32 __sf_alloc_data_elem_by_len(sf_flash_hand_s *h, u32 len, sf_data_elem_s **elems, u32 *cnt, const char *name)
{
    const u32 needed = static_cast<u32>((static_cast<u64>(len) + h->page_sz - 1) / h->page_sz);
    const u32 max_cnt = (h->page_sz - static_cast<u32>(strlen(name)) - 19u) / kElemSize;
    if (h->free_pages < needed) {
        return SF_ERR_NO_SPACE;
    }
    *elems = nullptr;
    *cnt = 0;
    if (needed == 0) {
        return SF_OK;
    }
    u32 seen = 0;
    u32 runs = 0;
    scan_free_pages(h, [&](u32, bool new_run) {
        runs += new_run ? 1 : 0;
        return ++seen == needed;
    });
    if (runs > max_cnt) {
        PR_NOTICE("name(%s) need element cnt %u  max cnt %u", name, static_cast<unsigned>(runs),
                  static_cast<unsigned>(max_cnt));
        runs = max_cnt;
    }
    auto *list = static_cast<sf_data_elem_s *>(Malloc(runs * sizeof(sf_data_elem_s)));
    if (list == nullptr) {
        PR_ERR("failed to Malloc");
        return SF_ERR_NOMEM;
    }
    u32 used = 0;
    u32 cur = 0;
    u32 taken = 0;
    u32 last = 0;
    i32 rc = SF_OK;
    scan_free_pages(h, [&](u32 p, bool new_run) {
        const u8 page = static_cast<u8>(p % h->block_pages);
        if (!new_run) {
            list[cur].end_page = page;
        } else if (used < runs) {
            cur = used++;
            list[cur] = sf_data_elem_s{static_cast<u16>(p / h->block_pages), page, page};
        } else {
            cur = find_least_page_num(list, used, needed / runs);
            if (cur == used) {
                rc = SF_ERR_NO_SPACE;
                return true;
            }
            PR_NOTICE("max_cnt %u  need_pages %u  i[%u],page_num[%u]", static_cast<unsigned>(runs),
                      static_cast<unsigned>(needed), static_cast<unsigned>(cur),
                      static_cast<unsigned>(elem_pages(list[cur])));
            release_elem(h, list[cur]);
            taken -= elem_pages(list[cur]);
            list[cur] = sf_data_elem_s{static_cast<u16>(p / h->block_pages), page, page};
        }
        page_take(h, p);
        last = p;
        return ++taken == needed;
    });
    if (rc == SF_OK && taken < needed) {
        rc = SF_ERR_CONFIG;
    }
    if (rc != SF_OK) {
        __sf_free_data_by_elem(h, list, used);
        Free(list);
        return rc;
    }
    h->alloc_cursor = (last + 1) % h->total_pages;
    *elems = list;
    *cnt = used;
    return SF_OK;
}

}  // namespace vexo::sf
