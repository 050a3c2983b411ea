#include <gtest/gtest.h>

#include "core/store/PresetStore.h"
#include "core/store/tests/StoreTestSupport.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

NetworkConditions conditions(double download, double latency) {
    NetworkConditions c;
    c.downloadKbps = download;
    c.latencyMs = latency;
    return c;
}

} // namespace

TEST(PresetStore, UnreadableOrMissingListsLoadEmptyAndStayUntilTheNextSave) {
    struct Case {
        const char* what;
        std::optional<DefaultsValue> stored;
    };
    const std::string notAList =
        R"({"name":"A","conditions":{"latencyMs":1,"jitterMs":0,"lossPercent":0}})";
    const Case cases[] = {
        {"absent", std::nullopt},
        {"not JSON", DefaultsValue(Bytes{'x', '['})},
        {"an object, not a list", DefaultsValue(Bytes(notAList.begin(), notAList.end()))},
        {"a preset without conditions", DefaultsValue(Bytes{'[', '{', '"', 'n', 'a', 'm', 'e', '"',
                                                            ':', '"', 'A', '"', '}', ']'})},
        {"text instead of data", DefaultsValue(std::string("[]"))},
    };
    for (const auto& c : cases) {
        TestDefaults d;
        if (c.stored)
            d.defaults->set(PresetStore::savedPresetsKey, *c.stored);
        PresetStore store(d.defaults);
        EXPECT_TRUE(store.saved.empty()) << c.what;
        EXPECT_EQ(d.reopened()->object(PresetStore::savedPresetsKey), c.stored) << c.what;
    }
}

TEST(PresetStore, SavedListIsAJsonArrayThatPythonReadsAndTheStoreReadsBack) {
    TestDefaults d;
    PresetStore store(d.defaults);
    store.saved = {{"Train", conditions(300, 250)}, {"Café wifi", conditions(1000.5, 40)}};
    NotificationCounter changes(std::string(PresetStore::didChangeNotification));
    EXPECT_TRUE(store.save());
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(changes.lastObject, &store);

    std::string out = python(R"(
import base64, json, sys
domain = json.load(open(sys.argv[1]))
presets = json.loads(base64.b64decode(domain["SavedPresets"]["data"]))
for p in presets:
    c = p["conditions"]
    print(p["name"], c["downloadKbps"], c["latencyMs"], "uploadKbps" in c)
)",
                             d.defaults->filePath());
    EXPECT_EQ(out, "Train 300 250 False\nCafé wifi 1000.5 40 False\n");

    PresetStore again(d.reopened());
    EXPECT_EQ(again.saved, store.saved);
}

TEST(PresetStore, BuiltInNamesIgnoreLetterCaseButNotBlanks) {
    for (const auto& preset : NetworkConditions::presets()) {
        std::string lower, upper;
        for (char c : preset.name) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_TRUE(PresetStore::isBuiltInName(lower)) << lower;
        EXPECT_TRUE(PresetStore::isBuiltInName(upper)) << upper;
        EXPECT_FALSE(PresetStore::isBuiltInName(preset.name + " ")) << preset.name;
        EXPECT_FALSE(PresetStore::isBuiltInName(" " + preset.name)) << preset.name;
    }
    EXPECT_FALSE(PresetStore::isBuiltInName("Train"));
    EXPECT_FALSE(PresetStore::isBuiltInName(""));
}

TEST(PresetStore, RemoveTakesOnlyEqualPresetsAndAlwaysSavesAndNotifies) {
    TestDefaults d;
    PresetStore store(d.defaults);
    NetworkPreset train{"Train", conditions(300, 250)};
    NetworkPreset otherTrain{"Train", conditions(300, 251)};
    NetworkPreset plane{"Plane", conditions(50, 900)};
    store.saved = {train, plane, train};
    NotificationCounter changes(std::string(PresetStore::didChangeNotification));

    store.remove(otherTrain);
    EXPECT_EQ(store.saved, (std::vector{train, plane, train}));
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(PresetStore(d.reopened()).saved, store.saved) << "saved although nothing changed";

    store.remove(train);
    EXPECT_EQ(store.saved, std::vector{plane});
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(PresetStore(d.reopened()).saved, std::vector{plane});
}

TEST(PresetStore, TypedNameReplacesASavedPresetOfAnyLetterCaseInPlace) {
    TestDefaults d;
    PresetStore store(d.defaults);
    store.saved = {{"Train", conditions(300, 250)}, {"Plane", conditions(50, 900)}};
    NotificationCounter changes(std::string(PresetStore::didChangeNotification));

    store.addOrReplace("  TRAIN \t", conditions(200, 300));
    ASSERT_EQ(store.saved.size(), 2u);
    EXPECT_EQ(store.saved[0], (NetworkPreset{"TRAIN", conditions(200, 300)}));
    EXPECT_EQ(store.saved[1].name, "Plane");

    store.addOrReplace("Boat", conditions(10, 2000));
    ASSERT_EQ(store.saved.size(), 3u);
    EXPECT_EQ(store.saved[2].name, "Boat");
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(PresetStore(d.reopened()).saved, store.saved);
}

TEST(PresetStore, ConditionsThatCannotBeWrittenKeepTheStoredListAndStillNotify) {
    TestDefaults d;
    PresetStore store(d.defaults);
    store.saved = {{"Train", conditions(300, 250)}};
    ASSERT_TRUE(store.save());
    store.saved.push_back({"Broken", conditions(std::numeric_limits<double>::infinity(), 1)});
    NotificationCounter changes(std::string(PresetStore::didChangeNotification));
    EXPECT_FALSE(store.save());
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(PresetStore(d.reopened()).saved.size(), 1u);
}
