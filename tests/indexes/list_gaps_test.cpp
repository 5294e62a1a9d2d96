// A list closes the gaps of deleted items only now and then: every call must
// still see the items in order, as a plain array of them would hold them.
#include <random>
#include <string>
#include <vector>

#include "host/containers.h"
#include "host/embed.h"
#include "host/objects.h"
#include "support/testsupport.h"

namespace {

// Compares by content, since equal texts sit in separate string objects; a nonzero result tells
// linklist_findfirst that the item matches.
long same_text(void *item, void *text)
{
    return std::string(string_getptr(static_cast<string_object *>(item))) == static_cast<const char *>(text);
}

TEST(ListGaps, DeletesAppendsAndSearchesAgreeWithAPlainArray)
{
    host_init();
    for (unsigned seed : {1u, 5u, 99u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        linklist *list = linklist_new();
        std::vector<std::string> model;
        int next = 0;
        auto append = [&] {
            // Only 50 distinct texts exist, so the 400 starting items hold each one eight times
            // and a search has to pick the earliest.
            std::string text = "item " + std::to_string(next++ % 50);   // repeats, for the searches
            // The returned index must equal the size before the append, so the model grows only
            // after this check.
            ASSERT_EQ(linklist_append(list, string_new(text.c_str())), long(model.size()));
            model.push_back(text);
        };
        for (int i = 0; i < 400; ++i)
            append();
        for (int step = 0; step < 3000; ++step) {
            // 0 to 5 delete, 6 and 7 append, 8 and 9 search. Ten steps remove about six items and
            // add two, so the 400 run out after roughly 1000 steps; from then on the list stays
            // short, and a delete drawn while it is empty appends instead.
            unsigned op = random() % 10;
            if (op < 6 && !model.empty()) {
                long index = long(random() % model.size());
                ASSERT_EQ(linklist_deleteindex(list, index), 0);
                model.erase(model.begin() + index);
            } else if (op < 8) {
                append();
            } else {
                // Numbers 50 to 59 are never appended, so about one search in six must return -1.
                std::string text = "item " + std::to_string(random() % 60);
                long expected = -1;
                for (size_t i = 0; i < model.size() && expected < 0; ++i)
                    if (model[i] == text)
                        expected = long(i);
                void *found = nullptr;
                ASSERT_EQ(linklist_findfirst(list, &found, same_text, text.data()), expected) << text;
                // A miss must leave found null; a hit must give the very object at that index, not
                // merely an equal text.
                EXPECT_EQ(found, expected < 0 ? nullptr : linklist_getindex(list, expected));
            }
            ASSERT_EQ(linklist_getsize(list), long(model.size()));
            for (size_t i = 0; i < model.size(); i += 7)
                ASSERT_EQ(string_getptr(static_cast<string_object *>(linklist_getindex(list, long(i)))), model[i]);
        }
        // The size itself is the first index past the end: reading there gives null and deleting
        // reports an error.
        EXPECT_EQ(linklist_getindex(list, long(model.size())), nullptr);
        EXPECT_NE(linklist_deleteindex(list, long(model.size())), 0);
        object_free(list);
    }
}

}  // namespace
