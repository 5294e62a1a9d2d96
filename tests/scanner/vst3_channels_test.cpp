// The channel counts of VST3 plug-ins: the main audio buses of each class's
// component, made by the binary's factory, whether the classes come from the
// factory or from a moduleinfo.json.
#include "scanner_tree.h"

using namespace scannertest;

TEST(ScannerVst3Channels, MainAudioBusesOfEachComponentAreCounted)
{
    ScanTree tree;
    tree.add_vst3("Buses", fixture("Buses"));
    // The classes from the file, under names of its own; the counts from
    // the binary's factory.
    fs::path info = tree.add_vst3("BusInfo", fixture("Buses"));
    testsupport::write_file(info / "Contents/Resources/moduleinfo.json", R"({
        "Name": "BusInfo", "Factory Info": {"Vendor": "Info Maker"},
        "Classes": [
            {"CID": "B0B0B0B0000000000000000000000001", "Category": "Audio Module Class",
             "Name": "Info Effect", "Sub Categories": ["Fx"]},
            {"CID": "B0B0B0B0000000000000000000000002", "Category": "Audio Module Class",
             "Name": "Info Synth", "Sub Categories": ["Instrument"]},
            {"CID": "B0B0B0B0000000000000000000000099", "Category": "Audio Module Class",
             "Name": "Info Unknown"}
        ]
    })");
    // A binary that does not load: the file's classes, without counts.
    fs::path unloadable = tree.vst3_dir / "Unloadable.vst3";
    testsupport::write_file(unloadable / "Contents/x86_64-linux/Unloadable.so", "not a library");
    testsupport::write_file(unloadable / "Contents/Resources/moduleinfo.json", R"({
        "Classes": [{"CID": "C0C0C0C0000000000000000000000001", "Category": "Audio Module Class",
                     "Name": "Unloadable Effect"}]
    })");

    auto result = tree.scan({"--full"});
    ASSERT_EQ(result.status, 0) << result.err;
    KnownFile vst3 = tree.known("VST3_Scanned_64.xml");
    EXPECT_TRUE(vst3.blacklist.empty());
    struct Row {
        const char *name, *inputs, *outputs;
    };
    const Row rows[] = {
        {"Bus Effect", "1", "2"},     // a main input and a side chain; one main output
        {"Bus Synth", "0", "4"},      // two main outputs and an auxiliary one; events in
        {"Bus Refused", "0", "0"},    // no component
        {"Bus Uninit", "0", "0"},     // a component that does not initialise
        {"Info Effect", "1", "2"},
        {"Info Synth", "0", "4"},
        {"Info Unknown", "0", "0"},   // a class the factory does not know
        {"Unloadable Effect", "0", "0"},
    };
    EXPECT_EQ(vst3.plugins.size(), std::size(rows));
    for (const Row &row : rows) {
        const Attrs *got = vst3.find(row.name);
        ASSERT_NE(got, nullptr) << row.name;
        EXPECT_EQ(got->at("numInputs"), row.inputs) << row.name;
        EXPECT_EQ(got->at("numOutputs"), row.outputs) << row.name;
    }
    EXPECT_EQ(vst3.find("Info Effect")->at("manufacturer"), "Info Maker");
}
