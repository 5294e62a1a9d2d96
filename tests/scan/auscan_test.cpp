// The AudioUnit registry scan, through start-up, against a registry file.
#include <algorithm>
#include <map>
#include <string>

#include "entry/vesper_fixture.h"

namespace vesper_test {
namespace {

std::string component(const char *type, const char *subtype, const char *manufacturer, const std::string &name)
{
    return std::string("{\"type\":\"") + type + "\",\"subtype\":\"" + subtype + "\",\"manufacturer\":\"" +
           manufacturer + "\",\"name\":\"" + name + "\"}";
}

// Joins the objects into one JSON array. The separator goes before an element rather than after
// it, so no trailing comma is left; an empty list gives "[\n]".
std::string registry(const std::vector<std::string> &components)
{
    std::string json = "[";
    for (size_t i = 0; i < components.size(); ++i)
        json += (i ? ",\n" : "\n") + components[i];
    return json + "\n]";
}

// Packs the first four bytes of text into one number, so text must hold at least four. The result
// is widened to long long to compare with the numbers read from a record.
long long code(const char *text)
{
    return (long long)FOURCC(text[0], text[1], text[2], text[3]);
}

using AuScanTest = VesperTest;

TEST_F(AuScanTest, RecordsFromTheRegistry)
{
    set_registry(registry({
        component("aufx", "dely", "Acme", "Acme: Delay"),
        component("aumu", "dly2", "Bcme", "Bcme: Delay"),
        component("aufx", "revb", "Acme", "Acme: Reverb"),
        component("aumf", "rev2", "Bcme", "Bcme: Reverb"),
        component("aufx", "echo", "Acme", "Acme: Echo"),
        component("aufx", "slsh", "Acme", "Acme: Delay/Echo"),
        component("aufx", "esc2", "Acme", "Acme: a\\\\b:c"),
        component("augn", "nocl", "Acme", "NoColon"),
        component("aupn", "padd", "Acme", "Acme Labs : Pad"),
        component("aufx", "lead", "Acme", "Acme:   Lead  "),
        component("aufx", "solo", "cop1", "Zed: Solo"),
        component("augn", "sol2", "Acme", "Acme: Solo"),
        component("aufx", "only", "cop1", "Zed: Only"),
        component("aumu", "hibt", "\\u0080bcd", "Hi: Byte"),
        component("aufx", "zzzz", "????", "Q: Hidden"),
        component("aufx", "zzzz", "\\u00ff\\u00ff\\u00ff\\u00ff", "FF: Wide"),
    }));
    // A record of a skip-listed component is not claimed, so it goes.
    testsupport::write_file(info("AudioUnits") / "Only.auinfo", "{}");
    load_module();
    EXPECT_EQ(startup(), 0);

    // Comparing the whole list also proves the absences, such as Only.auinfo. The order is by
    // byte: '&' and a space sort before '_' and '.', so "Reverb_Effect (2)" comes ahead of
    // "Reverb_Effect.auinfo", and the lower-case name comes last.
    EXPECT_EQ(names(info("AudioUnits")),
              (std::vector<std::string>{"Byte.auinfo", "Delay&#47;Echo.auinfo", "Delay_Effect.auinfo",
                                        "Delay_Synth.auinfo", "Echo.auinfo", "Lead  .auinfo", "NoColon.auinfo",
                                        "Pad.auinfo", "Reverb_Effect (2).auinfo", "Reverb_Effect.auinfo",
                                        "Solo_Generator.auinfo",
                                        "Wide.auinfo", "a&#92;b&#58;c.auinfo"}));

    // The codes are held here as raw bytes and the identifier as UTF-8 text, so a byte above 0x7F
    // looks different in the two: 0x80 in manufacturer is C2 80 in id.
    struct Expected {
        const char *file, *plug, *manu, *type, *subtype, *manufacturer, *id;
    };
    // The registry name splits at its first colon: "Acme Labs : Pad" gives the maker "Acme Labs "
    // with its space kept, and "Acme:   Lead  " loses the spaces before the plug-in name but not
    // those after it. Without a colon the maker is empty.
    const Expected expected[] = {
        {"Delay_Effect.auinfo", "Delay", "Acme", "aufx", "dely", "Acme", "AudioUnit:/aufx,dely,Acme"},
        {"Delay_Synth.auinfo", "Delay", "Bcme", "aumu", "dly2", "Bcme", "AudioUnit:/aumu,dly2,Bcme"},
        // One type word for both: numbered in the order of their identifiers.
        {"Reverb_Effect.auinfo", "Reverb", "Acme", "aufx", "revb", "Acme", "AudioUnit:/aufx,revb,Acme"},
        {"Reverb_Effect (2).auinfo", "Reverb", "Bcme", "aumf", "rev2", "Bcme", "AudioUnit:/aumf,rev2,Bcme"},
        {"Echo.auinfo", "Echo", "Acme", "aufx", "echo", "Acme", "AudioUnit:/aufx,echo,Acme"},
        {"Delay&#47;Echo.auinfo", "Delay/Echo", "Acme", "aufx", "slsh", "Acme", "AudioUnit:/aufx,slsh,Acme"},
        {"a&#92;b&#58;c.auinfo", "a\\b:c", "Acme", "aufx", "esc2", "Acme", "AudioUnit:/aufx,esc2,Acme"},
        {"NoColon.auinfo", "NoColon", "", "augn", "nocl", "Acme", "AudioUnit:/augn,nocl,Acme"},
        {"Pad.auinfo", "Pad", "Acme Labs ", "aupn", "padd", "Acme", "AudioUnit:/aupn,padd,Acme"},
        {"Lead  .auinfo", "Lead  ", "Acme", "aufx", "lead", "Acme", "AudioUnit:/aufx,lead,Acme"},
        // Counted with the skip-listed 'Zed: Solo', so it carries its type word.
        {"Solo_Generator.auinfo", "Solo", "Acme", "augn", "sol2", "Acme", "AudioUnit:/augn,sol2,Acme"},
        {"Byte.auinfo", "Byte", "Hi", "aumu", "hibt", "\x80" "bcd", "AudioUnit:/aumu,hibt,\xC2\x80" "bcd"},
        {"Wide.auinfo", "Wide", "FF", "aufx", "zzzz", "\xff\xff\xff\xff",
         "AudioUnit:/aufx,zzzz,\xC3\xBF\xC3\xBF\xC3\xBF\xC3\xBF"},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.file);
        Record r = read_record(info("AudioUnits"), e.file);
        // Ends the test here, since the checks below would only repeat that the record is
        // unreadable.
        ASSERT_TRUE(r.read);
        EXPECT_EQ(r.keys, (std::vector<std::string>{"plug_name", "manu_name", "manu_id", "plug_id", "type_id",
                                                    "juce_id"}));
        EXPECT_EQ(r.strings["plug_name"], e.plug);
        EXPECT_EQ(r.strings["manu_name"], e.manu);
        EXPECT_EQ(r.strings["juce_id"], e.id);
        EXPECT_EQ(r.longs["type_id"], code(e.type));
        EXPECT_EQ(r.longs["plug_id"], code(e.subtype));
        EXPECT_EQ(r.longs["manu_id"], code(e.manufacturer));
        // code() relies on FOURCC, so a sign error in that macro could pass the comparison above
        // on both sides. Four 0xFF bytes taken as a signed 32-bit number would be -1; this check
        // demands a positive one.
        EXPECT_GT(r.longs["manu_id"], 0);
    }
    // A literal that does not go through code(): 1635083896 is 0x61756678, the bytes of "aufx"
    // with the first character highest.
    EXPECT_EQ(read_record(info("AudioUnits"), "Delay_Effect.auinfo").longs["type_id"], 1635083896);
    // 0x80 followed by "bcd". The value is above the signed 32-bit maximum, so it also shows that
    // the number is stored without wrapping to a negative one.
    EXPECT_EQ(read_record(info("AudioUnits"), "Byte.auinfo").longs["manu_id"], 0x80626364LL);
}

TEST_F(AuScanTest, KeepTestComparesFromTheFirstSlash)
{
    set_registry(registry({
        component("aufx", "echo", "Acme", "Acme: Echo"),
        component("aufx", "dely", "Acme", "Acme: Delay"),
        component("aufx", "revb", "Acme", "Acme: Reverb"),
    }));
    const fs::path folder = info("AudioUnits");
    // From its first slash this identifier reads "/aufx,echo,Acme", which matches the component
    // despite the "Effects" before it. The next one has no slash at all, and the third differs in
    // the subtype.
    write_record(folder, "Echo.auinfo", {{"plug_name", "Stale"}, {"juce_id", "AudioUnit:Effects/aufx,echo,Acme"}});
    write_record(folder, "Delay.auinfo", {{"plug_name", "Stale"}, {"juce_id", "AudioUnit:aufx,dely,Acme"}});
    write_record(folder, "Reverb.auinfo", {{"plug_name", "Stale"}, {"juce_id", "AudioUnit:/aufx,xxxx,Acme"}});
    auto before = snapshot(folder);
    load_module();
    EXPECT_EQ(startup(), 0);

    auto after = snapshot(folder);
    EXPECT_EQ(after[(folder / "Echo.auinfo").string()], before[(folder / "Echo.auinfo").string()]);
    // The stale name is the marker: it survives only if the record was left alone, although that
    // record holds just two of the six keys.
    EXPECT_EQ(read_record(folder, "Echo.auinfo").strings["plug_name"], "Stale");
    for (const char *rewritten : {"Delay.auinfo", "Reverb.auinfo"}) {
        SCOPED_TRACE(rewritten);
        Record r = read_record(folder, rewritten);
        EXPECT_NE(r.strings["plug_name"], "Stale");
        // The old record had two keys, so six shows that it was built anew and not merely patched.
        EXPECT_EQ(r.keys.size(), 6u);
    }
}

// 2047 bytes still convert (the zero fits the 2048-byte buffer); one more does
// not. The converted one gets a record under a name shortened to the file
// system's limit.
TEST_F(AuScanTest, NamesTooLongToConvertAreReported)
{
    const std::string e_acute = "\xC3\xA9";
    std::string longest = "Acme: ";
    // Starts at 6 bytes and adds two at a time up to 2046, the last even length that fits. The
    // line after it adds a single 'x' to reach 2047.
    while (longest.size() + 2 <= 2047)
        longest += e_acute;
    longest += std::string(2047 - longest.size(), 'x');
    ASSERT_EQ(longest.size(), 2047u);
    set_registry(registry({
        component("aufx", "long", "Acme", longest + "x"),
        component("aufx", "fits", "Acme", longest),
        component("aufx", "echo", "Acme", "Acme: Echo"),
    }));
    load_module();
    EXPECT_EQ(startup(), 0);

    // Names are converted in two passes, one that counts them and one that writes records. The
    // 2048-byte name fails once in each, and the start-up still returns 0.
    EXPECT_EQ(console.count_containing("vesper: error getting name in vesper_component_getnamecounts()"), 1);
    EXPECT_EQ(console.count_containing("vesper: error getting name in vesper_scan_au_plugs()"), 1);
    std::vector<std::string> files = names(info("AudioUnits"));
    // Guards the indexing below. Echo.auinfo comes first because 'E' sorts before the byte 0xC3.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], "Echo.auinfo");
    EXPECT_LE(files[1].size(), 255u);
    EXPECT_TRUE(files[1].starts_with(e_acute + e_acute));
    EXPECT_TRUE(files[1].ends_with(".auinfo"));
}

// Two components of one long plug-in name keep a record each: the name part
// gives way to the type word, and is never cut inside an escape.
TEST_F(AuScanTest, LongSharedNamesKeepTheirTypeWord)
{
    // With '/' escaped to the five bytes "&#47;", 236 plus 5 is 241, exactly the room left beside
    // "_Effect". Changing 236 would move the cut away from the end of the escape.
    const std::string name = std::string(236, 'x') + "/" + std::string(100, 'y');
    set_registry(registry({
        component("aufx", "lng1", "Acme", "Acme: " + name),
        component("aumu", "lng2", "Bcme", "Bcme: " + name),
    }));
    load_module();
    EXPECT_EQ(startup(), 0);

    // 255 bytes less ".auinfo" and the word leave 241 and 242 bytes.
    const std::string effect = std::string(236, 'x') + "&#47;_Effect.auinfo";
    // "_Synth" is one byte shorter than "_Effect", so one 'y' still fits after the escape.
    const std::string synth = std::string(236, 'x') + "&#47;y_Synth.auinfo";
    EXPECT_EQ(effect.size(), 255u);
    EXPECT_EQ(names(info("AudioUnits")), (std::vector<std::string>{effect, synth}));
    Record r = read_record(info("AudioUnits"), synth);
    // Only the file name is shortened; the record keeps the full 337-byte name.
    EXPECT_EQ(r.strings["plug_name"], name);
    EXPECT_EQ(r.strings["juce_id"], "AudioUnit:/aumu,lng2,Bcme");

    // A second start-up must arrive at the same shortened names, or it would write new files and
    // drop these.
    auto before = snapshot(folders.prefs);
    EXPECT_EQ(startup_again(), 0);
    EXPECT_EQ(snapshot(folders.prefs), before);
}

TEST_F(AuScanTest, SecondStartupOverAnUnchangedRegistryWritesNoFile)
{
    set_registry(registry({
        component("aufx", "dely", "Acme", "Acme: Delay"),
        component("aumu", "dly2", "Bcme", "Bcme: Delay"),
        component("aufx", "slsh", "Acme", "Acme: Delay/Echo"),
        component("aumu", "hibt", "\\u0080bcd", "Hi: Byte"),
    }));
    // Gives the snapshot of the preferences folder a record of another format to cover as well.
    make_bundle(local("VST3") / "Acme/Three.vst3");
    load_module();
    EXPECT_EQ(startup(), 0);
    auto before = snapshot(folders.prefs);
    // Without this count, a first start-up that wrote nothing would pass the comparison below.
    ASSERT_EQ(names(info("AudioUnits")).size(), 4u);
    EXPECT_EQ(startup_again(), 0);
    EXPECT_EQ(snapshot(folders.prefs), before);
}

// Each record file of the AudioUnits folder by the component it describes
// (its identifier from the '/' on, which the scan and the scanner share).
std::map<std::string, std::string> files_by_component(const fs::path &folder)
{
    std::map<std::string, std::string> out;
    for (const std::string &file : testsupport::list_dir(folder)) {
        std::string id = read_record(folder, file).strings["juce_id"];
        // find returns npos when there is no slash, and substr would throw on that. Capping it at
        // the size gives an empty key instead, so two such records are reported as duplicates.
        id = id.substr(std::min(id.find('/'), id.size()));
        // emplace does not replace an existing entry, so its false result reveals a second record
        // for the same component.
        EXPECT_TRUE(out.emplace(id, file).second) << id << " has two records";
    }
    return out;
}

// Components of one name and one type word get a record each, and the
// registry scan, the real scanner's list imported after a full scan, and the
// start-ups after it all give each component the same file: none is written
// again, none deleted. The registry reversed changes nothing.
TEST_F(AuScanTest, ComponentsOfOneNameAndTypeWordGetARecordEachFromScanAndImportAlike)
{
    // Three components share the name Reverb and the word Effect, two of them differing only in
    // manufacturer. The fourth is itself called "Reverb_Effect", which collides with the file name
    // the others would take.
    const std::vector<std::string> components = {
        component("aufx", "revb", "Bcme", "Bcme: Reverb"),
        component("aufx", "revb", "Acme", "Acme: Reverb"),
        component("aumf", "rev2", "Ccme", "Ccme: Reverb"),
        component("aufx", "solo", "Acme", "Acme: Reverb_Effect"),
        component("aumu", "pad1", "Acme", "Acme: Pad"),
    };
    // The component whose own name is Reverb_Effect keeps the plain file name, though its
    // identifier sorts after two of the others. Those are numbered from 2 in identifier order. Pad
    // shares its name with none, so it carries no type word.
    const std::map<std::string, std::string> expected = {
        {"/aufx,revb,Acme", "Reverb_Effect (2).auinfo"}, {"/aufx,revb,Bcme", "Reverb_Effect (3).auinfo"},
        {"/aumf,rev2,Ccme", "Reverb_Effect (4).auinfo"}, {"/aufx,solo,Acme", "Reverb_Effect.auinfo"},
        {"/aumu,pad1,Acme", "Pad.auinfo"}};
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "registry reversed" : "registry in order");
        // Each round gets its own host folders, so the reversed round cannot inherit file names
        // from records of the first. This must precede the info() call below, whose path is used
        // for the whole round.
        folders = testsupport::use_host_folders(tmp / (reversed ? "reversed" : "in-order"));
        std::vector<std::string> order = components;
        if (reversed)
            std::reverse(order.begin(), order.end());
        set_registry(registry(order));
        const fs::path records = info("AudioUnits");
        auto velkhost = [](std::vector<std::string> args) {
            testsupport::RunResult r = testsupport::run(testsupport::velkhost_command(args));
            EXPECT_EQ(r.status, 0) << r.err;
        };

        velkhost({"startup"});
        EXPECT_EQ(files_by_component(records), expected) << "the registry scan";
        velkhost({"--yes", "scan", "full"});
        // Shows that the full scan really left a list to import; otherwise the next check could
        // pass on the records of the registry scan alone.
        ASSERT_TRUE(fs::exists(folders.prefs / "AudioUnit_Scanned_64.xml"));
        EXPECT_EQ(files_by_component(records), expected) << "the import after a full scan";
        velkhost({"config", "vstscanmode", "0"});
        velkhost({"startup"});
        EXPECT_EQ(files_by_component(records), expected) << "the scan and the import of one start-up";
        // The checks so far compare identifiers and file names only. The snapshot also catches a
        // record whose content changes under the same name.
        auto before = snapshot(records);
        velkhost({"startup"});
        EXPECT_EQ(snapshot(records), before);
    }
}

}  // namespace
}  // namespace vesper_test
