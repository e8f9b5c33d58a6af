// The intrusive list and the hash map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list_util.h"
#include "uni_hashmap.h"
#include "uni_list.h"

namespace
{

// Exercises a circular intrusive list, whose nodes sit inside stack items, and a hash map that
// keeps several values per key. List tests link items and compare the names read back by order(),
// which walks both directions. Map tests share a fixture with five buckets, few enough to force
// collisions; each test lists its keys in keys_, and TearDown uses them to empty the map before
// freeing it. Key strings must therefore live until TearDown, not just to the end of the test
// body.
struct Item {
    char name;
    list_head_s link;
};

// Starts after the head and stops on coming back to it, because the head is a bare link with no
// Item around it. An empty list gives an empty string.
std::string order(list_head_s *head)
{
    std::string out;
    for (list_head_s *n = head->next; n != head; n = n->next) {
        out += vexo_list_entry(n, Item, link)->name;
    }
    // The backward walk must mirror the forward one.
    std::string back;
    for (list_head_s *n = head->prev; n != head; n = n->prev) {
        // Prepending undoes the reversed visit: for "BA" the walk meets A, then B, and still
        // builds "BA".
        back.insert(back.begin(), vexo_list_entry(n, Item, link)->name);
    }
    EXPECT_EQ(out, back);
    return out;
}

TEST(List, AddYieldsNewestFirstAndAddTailOldestFirst)
{
    // The initialiser takes the variable's own name, since an empty head has to refer to itself.
    list_head_s head = VEXO_LIST_HEAD_INIT(head);
    EXPECT_EQ(vexo_list_empty(&head), 1);
    Item a{'A', {}}, b{'B', {}};
    vexo_list_add(&a.link, &head);
    vexo_list_add(&b.link, &head);
    EXPECT_EQ(order(&head), "BA");
    EXPECT_EQ(vexo_list_empty(&head), 0);

    list_head_s tail;
    vexo::list_init(&tail);
    Item c{'C', {}}, d{'D', {}};
    vexo_list_add_tail(&c.link, &tail);
    vexo_list_add_tail(&d.link, &tail);
    EXPECT_EQ(order(&tail), "CD");
}

TEST(List, DelLeavesNodeAndDelInitEmptiesIt)
{
    list_head_s head = VEXO_LIST_HEAD_INIT(head);
    Item a{'A', {}}, b{'B', {}}, c{'C', {}};
    vexo_list_add_tail(&a.link, &head);
    vexo_list_add_tail(&b.link, &head);
    vexo_list_add_tail(&c.link, &head);

    vexo_list_del(&b.link);
    EXPECT_EQ(order(&head), "AC");
    // The removed node still points into the list although the list no longer reaches it, so its
    // own links cannot tell whether it is linked.
    EXPECT_EQ(b.link.next, &c.link);  // left as it was
    EXPECT_EQ(b.link.prev, &a.link);

    vexo_list_del_init(&c.link);
    EXPECT_EQ(order(&head), "A");
    // After del_init the node is an empty list of its own, which makes this check meaningful.
    EXPECT_EQ(vexo_list_empty(&c.link), 1);
}

TEST(List, SpliceMovesNodesToTheFront)
{
    list_head_s head = VEXO_LIST_HEAD_INIT(head);
    list_head_s other = VEXO_LIST_HEAD_INIT(other);
    Item a{'A', {}}, x{'X', {}}, y{'Y', {}};
    vexo_list_add_tail(&a.link, &head);

    vexo_list_splice(&other, &head);  // empty: nothing changes
    EXPECT_EQ(order(&head), "A");

    vexo_list_add_tail(&x.link, &other);
    vexo_list_splice(&other, &head);
    EXPECT_EQ(order(&head), "XA");

    // Splicing leaves the source head as it was, so it needs a new start before reuse. x now
    // belongs to the other list and has to be unlinked there before it is added again.
    vexo::list_init(&other);
    vexo_list_del(&x.link);
    vexo_list_add_tail(&x.link, &other);
    vexo_list_add_tail(&y.link, &other);
    vexo_list_splice(&other, &head);
    EXPECT_EQ(order(&head), "XYA");
}

TEST(List, FindMayUnlinkTheVisitedNode)
{
    list_head_s head = VEXO_LIST_HEAD_INIT(head);
    Item items[4] = {{'A', {}}, {'B', {}}, {'C', {}}, {'D', {}}};
    for (Item &it : items) {
        vexo_list_add_tail(&it.link, &head);
    }
    // Returning false keeps the walk going, so all four nodes are visited. The successor must be
    // fetched before the callback runs: an unlinked node points to itself, and following it would
    // loop forever.
    vexo::list_find(&head, [](list_head_s *n) {
        if (vexo_list_entry(n, Item, link)->name != 'C') {
            vexo_list_del_init(n);
        }
        return false;
    });
    EXPECT_EQ(order(&head), "C");
}

class HashMap : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        map_ = hashmap_new(5);
        ASSERT_NE(map_, nullptr);
    }
    void TearDown() override
    {
        void *v = nullptr;
        for (const char *k : keys_) {
            // A key can hold several entries and one remove takes out one of them, so repeat until
            // the lookup fails. A null value matches whatever is stored.
            while (hashmap_get(map_, k, &v) == 0) {
                hashmap_remove(map_, k, nullptr);
            }
        }
        // Catches entries whose key a test did not put in keys_.
        EXPECT_EQ(hashmap_length(map_), 0u);
        hashmap_free(map_);
    }
    hashmap_s *map_ = nullptr;
    std::vector<const char *> keys_;  // removed from the map at the end
    std::vector<std::string> names_;  // key storage that outlives the entries
};

TEST(HashMapHash, KnownValues)
{
    hashmap_s *map = hashmap_new(5);
    ASSERT_NE(map, nullptr);
    // The function returns the bucket index, not the raw hash: 3528366548 ends in 8, and 8 % 5 is
    // 3.
    EXPECT_EQ(hashmap_hash_int(map, "abc"), 3528366548u % 5);
    EXPECT_EQ(hashmap_hash_int(map, "abc"), 3u);
    EXPECT_EQ(hashmap_hash_int(map, ""), 0u);
    hashmap_free(map);
    EXPECT_EQ(hashmap_new(0), nullptr);
    hashmap_free(nullptr);
    EXPECT_EQ(hashmap_length(nullptr), 0u);
}

TEST_F(HashMap, LatestValueWinsAndTraversalWalksAll)
{
    int x = 1, y = 2;
    keys_ = {"dev1"};
    ASSERT_EQ(hashmap_put(map_, "dev1", &x), 0);
    ASSERT_EQ(hashmap_put(map_, "dev1", &y), 0);
    // A second put under the same key adds an entry in front of the first instead of replacing it.
    EXPECT_EQ(hashmap_length(map_), 2u);

    void *v = nullptr;
    ASSERT_EQ(hashmap_get(map_, "dev1", &v), 0);
    EXPECT_EQ(v, &y);

    // A null cursor starts at the newest entry. Running out returns -2 and sets the cursor back to
    // null.
    void **cursor = nullptr;
    ASSERT_EQ(hashmap_data_traversal(map_, "dev1", &cursor), 0);
    EXPECT_EQ(*cursor, &y);
    ASSERT_EQ(hashmap_data_traversal(map_, "dev1", &cursor), 0);
    EXPECT_EQ(*cursor, &x);
    EXPECT_EQ(hashmap_data_traversal(map_, "dev1", &cursor), -2);
    EXPECT_EQ(cursor, nullptr);

    // A non-null value selects the entry by pointer, so the older one goes and the newer stays.
    EXPECT_EQ(hashmap_remove(map_, "dev1", &x), 0);
    EXPECT_EQ(hashmap_length(map_), 1u);
    ASSERT_EQ(hashmap_get(map_, "dev1", &v), 0);
    EXPECT_EQ(v, &y);
    EXPECT_EQ(hashmap_remove(map_, "dev1", &x), -2);
}

TEST_F(HashMap, TraversalSkipsOtherKeysInTheSameBucket)
{
    // Fill one bucket with several keys, interleaving two values of "k0".
    std::vector<std::string> &names = names_;
    names.reserve(3);
    // i = 0 matches itself, so names[0] is "k0". The bound turns a hash that gives too few
    // collisions into a failed assertion instead of an endless loop.
    for (int i = 0; names.size() < 3 && i < 1000; ++i) {
        std::string n = "k" + std::to_string(i);
        if (hashmap_hash_int(map_, n.c_str()) == hashmap_hash_int(map_, "k0")) {
            names.push_back(n);
        }
    }
    ASSERT_EQ(names.size(), 3u);
    // The pointers refer into the strings of names_, so nothing may be added to or moved within
    // that vector from here on.
    for (const std::string &n : names) {
        keys_.push_back(n.c_str());
    }
    int a = 1, b = 2, c = 3, d = 4;
    hashmap_put(map_, names[0].c_str(), &a);
    hashmap_put(map_, names[1].c_str(), &b);
    hashmap_put(map_, names[0].c_str(), &c);
    hashmap_put(map_, names[2].c_str(), &d);

    std::vector<void *> seen;
    void **cursor = nullptr;
    while (hashmap_data_traversal(map_, names[0].c_str(), &cursor) == 0) {
        seen.push_back(*cursor);
    }
    EXPECT_EQ(seen, (std::vector<void *>{&c, &a}));

    // A key that shares the bucket but is not stored removes nothing.
    std::string absent;
    // Starting at 1000 rules out the names collected above, which all come from lower numbers.
    for (int i = 1000; absent.empty(); ++i) {
        std::string n = "k" + std::to_string(i);
        if (hashmap_hash_int(map_, n.c_str()) == hashmap_hash_int(map_, "k0")) {
            absent = n;
        }
    }
    EXPECT_EQ(hashmap_remove(map_, absent.c_str(), nullptr), -2);
    EXPECT_EQ(hashmap_length(map_), 4u);
    // The bucket's middle entry can be removed without losing its neighbours.
    EXPECT_EQ(hashmap_remove(map_, names[1].c_str(), nullptr), 0);
    void *v = nullptr;
    EXPECT_EQ(hashmap_get(map_, names[2].c_str(), &v), 0);
    EXPECT_EQ(v, &d);
    EXPECT_EQ(hashmap_get(map_, names[0].c_str(), &v), 0);
    EXPECT_EQ(v, &c);
}

TEST_F(HashMap, KeysAreCaseSensitiveAndMissingKeysReportMinusTwo)
{
    int x = 1;
    keys_ = {"ABC"};
    hashmap_put(map_, "ABC", &x);
    // Preset to a real address, so the null below proves that a failed lookup clears the output.
    void *v = &x;
    EXPECT_EQ(hashmap_get(map_, "abc", &v), -2);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(hashmap_remove(map_, "abc", nullptr), -2);
    // Passes the address of v itself, which was not stored under this key.
    EXPECT_EQ(hashmap_remove(map_, "ABC", &v), -2);  // value does not match
    EXPECT_EQ(hashmap_length(map_), 1u);
}

}  // namespace
