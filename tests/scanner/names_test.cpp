// The names the scanner writes, as pure functions: a VST 2 name cut by the
// interface's name field made whole from the product string, and distinct
// names for plug-ins that share a name and category; then the same names
// through a known-plug-ins file written and read back.
#include "scanner/names.h"

#include "support/testsupport.h"

#include <pugixml.hpp>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// One row of the table below: the name as the plug-in gave it, the product string beside it and
// the name that must result. `what` is printed only when the row fails, so it has to tell rows
// with the same raw name apart.
struct FullNameCase {
    const char *what;
    std::string raw_name, product, expected;
};

// The rows turn on length in bytes. "Multiband Dynamic Processor Lef" is 31 bytes, which counts as
// a filled field, so the product's text from that point supplies "tRight x8". The 30-byte
// "Parametric Equalizer x16 LeftR" stays as it is, although its product would continue it too.
TEST(ScannerNames, Vst2NameFillingTheFieldIsCompletedFromTheProduct)
{
    // The expected names also fix what is left out: the product's words before the match ("LSP")
    // and its closing "[VST]". When the product offers no continuation, the raw name is kept, with
    // outer blanks trimmed and an incomplete UTF-8 character at its end dropped. A complete one,
    // such as the three-byte arrow, must survive.
    const FullNameCase cases[] = {
        // As Debian's LSP plug-ins report them.
        {"whole already", "Graphic Equalizer x16 LeftRight", "LSP Graphic Equalizer x16 LeftRight [VST]",
         "Graphic Equalizer x16 LeftRight"},
        {"cut after a blank", "Multiband Compressor LeftRight ", "LSP Multiband Compressor LeftRight x8 [VST]",
         "Multiband Compressor LeftRight x8"},
        {"cut inside a word", "Multiband Dynamic Processor Lef", "LSP Multiband Dynamic Processor LeftRight x8 [VST]",
         "Multiband Dynamic Processor LeftRight x8"},
        {"four plug-ins of one cut name (1)", "Sidechain Multiband Compressor ",
         "LSP Sidechain Multiband Compressor Mono x8 [VST]", "Sidechain Multiband Compressor Mono x8"},
        {"four plug-ins of one cut name (2)", "Sidechain Multiband Compressor ",
         "LSP Sidechain Multiband Compressor Stereo x8 [VST]", "Sidechain Multiband Compressor Stereo x8"},
        {"another cut name", "Sidechain Multiband Dynamic Pro",
         "LSP Sidechain Multiband Dynamic Processor MidSide x8 [VST]",
         "Sidechain Multiband Dynamic Processor MidSide x8"},
        {"product without a tag", "Sidechain Multiband Compressor ", "Sidechain Multiband Compressor Stereo",
         "Sidechain Multiband Compressor Stereo"},
        {"a name that ignored the field", "Sidechain Multiband Compressor Stereo x8",
         "LSP Sidechain Multiband Compressor Stereo x8 [VST]", "Sidechain Multiband Compressor Stereo x8"},
        // Edge cases.
        {"product empty", "Sidechain Multiband Compressor ", "", "Sidechain Multiband Compressor"},
        {"product not holding the name", "Sidechain Multiband Compressor ", "LSP Something Else [VST]",
         "Sidechain Multiband Compressor"},
        {"product holding the name and nothing more", "Sidechain Multiband Compressor ",
         "Sidechain Multiband Compressor", "Sidechain Multiband Compressor"},
        {"product going on with its tag only", "Sidechain Multiband Compressor ",
         "LSP Sidechain Multiband Compressor [VST]", "Sidechain Multiband Compressor"},
        {"shorter than the field", "ZamComp", "ZamComp Deluxe Edition", "ZamComp"},
        {"shorter, blanks trimmed", "  Dragonfly Hall Reverb \t", "Dragonfly Hall Reverb Pro", "Dragonfly Hall Reverb"},
        {"30 bytes is not the field's length", "Parametric Equalizer x16 LeftR",
         "LSP Parametric Equalizer x16 LeftRight [VST]", "Parametric Equalizer x16 LeftR"},
        {"blanks only", "                               ", "Product", ""},
        {"empty", "", "Product", ""},
        // 'é' is two bytes, and the field ends after the first of them.
        {"character cut, product whole", "\xC3\x89galiseur graphique x16 st\xC3\xA9r\xC3",
         "LSP \xC3\x89galiseur graphique x16 st\xC3\xA9r\xC3\xA9o LR [VST]",
         "\xC3\x89galiseur graphique x16 st\xC3\xA9r\xC3\xA9o LR"},
        {"character cut, no product", "\xC3\x89galiseur graphique x16 st\xC3\xA9r\xC3", "",
         "\xC3\x89galiseur graphique x16 st\xC3\xA9r"},
        {"three-byte character cut", "Graphic Equalizer x16 Left \xE2\x86\x92\xE2\x86", "",
         "Graphic Equalizer x16 Left \xE2\x86\x92"},
        {"whole character at the end kept", "Graphic Equalizer x16 Left \xE2\x86\x92", "",
         "Graphic Equalizer x16 Left \xE2\x86\x92"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    for (const FullNameCase &c : cases)
        EXPECT_EQ(vst2_full_name(c.raw_name, c.product), c.expected) << c.what;
}

// Builds a record with just the fields these tests set. The default uid is the same for every
// plug-in, so cases that do not pass one cannot be told apart by id and must be settled by
// product, bundle name or path.
known_plugin plugin(const std::string &name, const std::string &category, const std::string &file,
                    const std::string &product, uint32_t uid = 1, const char *format = "VST")
{
    known_plugin p;
    p.name = name;
    p.category = category;
    p.file = file;
    p.descriptive_name = product;
    p.uid = uid;
    // Both id fields get the same number, so a case states one id and its expected name does not
    // depend on which of the two is used.
    p.unique_id = uid;
    p.format = format;
    return p;
}

// A set of plug-ins scanned together and the name each must end with. `expected` runs parallel to
// `plugins`; the permutation test indexes both with the same number, so they must have equal
// length.
struct DistinctCase {
    const char *what;
    std::vector<known_plugin> plugins;
    std::vector<std::string> expected;   // in the order of plugins
};

std::vector<DistinctCase> distinct_cases()
{
    // The expected names show an order of preference: a unique product that differs from the name,
    // then a unique bundle name, then the id in hex, then a number by path. In the "Shared" case,
    // "Shared A" occurs twice, so those two take A and A2; "Shared B" is unique and is used; the
    // last one's product merely repeats the name, so it takes its bundle name C. In the
    // three-folder case nothing but the path differs: /local sorts first and keeps the plain name,
    // /other gets 2 and /user gets 3.
    return {
        {"no shared pair",
         {plugin("Foo", "Effect", "/v/Foo.vst", "Foo"), plugin("Bar", "Effect", "/v/Bar.vst", "Bar"),
          plugin("Bar", "Synth", "/v/BarSynth.vst", "Bar")},
         {"Foo", "Bar", "Bar"}},
        {"told apart by the product",
         {plugin("Sidechain Multiband Compressor", "Mastering", "/v/sc-mb-compressor-mono.vst",
                 "LSP Sidechain Multiband Compressor Mono x8 [VST]"),
          plugin("Sidechain Multiband Compressor", "Mastering", "/v/sc-mb-compressor-lr.vst",
                 "LSP Sidechain Multiband Compressor LeftRight x8 [VST]")},
         {"Sidechain Multiband Compressor (LSP Sidechain Multiband Compressor Mono x8 [VST])",
          "Sidechain Multiband Compressor (LSP Sidechain Multiband Compressor LeftRight x8 [VST])"}},
        {"one library in two bundles: by bundle name",
         {plugin("TestEcho", "RoomFx", "/v/EchoB.vst", "TestEcho Product"),
          plugin("TestEcho", "RoomFx", "/v/EchoA.vst", "TestEcho Product")},
         {"TestEcho (EchoB)", "TestEcho (EchoA)"}},
        {"product or bundle name, whichever is unique",
         {plugin("Shared", "Effect", "/v/A.vst", "Shared A"), plugin("Shared", "Effect", "/v/A2.vst", "Shared A"),
          plugin("Shared", "Effect", "/v/B.vst", "Shared B"), plugin("Shared", "Effect", "/v/C.vst", "Shared")},
         {"Shared (A)", "Shared (A2)", "Shared (Shared B)", "Shared (C)"}},
        {"one bundle in each domain: numbered by path",
         {plugin("TestEcho", "RoomFx", "/user/VST/TestEcho.vst", "TestEcho Product"),
          plugin("TestEcho", "RoomFx", "/local/VST/TestEcho.vst", "TestEcho Product"),
          plugin("TestEcho", "RoomFx", "/other/VST/TestEcho.vst", "TestEcho Product")},
         {"TestEcho (3)", "TestEcho", "TestEcho (2)"}},
        {"two classes of one VST3 bundle: by unique id",
         {plugin("Dup", "Fx|Delay", "/v3/Dup.vst3", "Dup", 0xbeef, "VST3"),
          plugin("Dup", "Fx|Delay", "/v3/Dup.vst3", "Dup", 0x1234, "VST3"),
          plugin("Dup", "Fx|Delay", "/v3/Other.vst3", "Dup", 0x1234, "VST3")},
         {"Dup (beef)", "Dup (1234)", "Dup (Other)"}},
        {"a new name that meets another plug-in's is resolved again",
         {plugin("Foo (Bar)", "Effect", "/v/X.vst", "Foo (Bar)"), plugin("Foo", "Effect", "/v/Y1.vst", "Bar"),
          plugin("Foo", "Effect", "/v/Y2.vst", "Baz")},
         {"Foo (Bar) (X)", "Foo (Bar) (Bar)", "Foo (Baz)"}},
        {"AudioUnits keep their names",
         {plugin("Delay", "Effect", "AudioUnit:Effects/aufx,dely,Acme", "Delay", 1, "AudioUnit"),
          plugin("Delay", "Effect", "AudioUnit:Effects/aufx,dely,Bcme", "Delay", 2, "AudioUnit")},
         {"Delay", "Delay"}},
    };
}

TEST(ScannerNames, PluginsSharingNameAndCategoryGetDistinctNamesWhateverTheirOrder)
{
    for (const DistinctCase &c : distinct_cases()) {
        SCOPED_TRACE(c.what);
        // The result is matched by position: entry i is the name for plug-in i of the input.
        EXPECT_EQ(distinct_names(c.plugins), c.expected);
        // Every order of the same plug-ins gives each one the same name.
        std::vector<size_t> order(c.plugins.size());
        // Starts from ascending order because next_permutation returns false once it wraps round
        // to that order. Starting anywhere else would leave some orders untried. Four plug-ins
        // give 23 further orders after the one checked above.
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        while (std::next_permutation(order.begin(), order.end())) {
            std::vector<known_plugin> shuffled;
            for (size_t i : order)
                shuffled.push_back(c.plugins[i]);
            std::vector<std::string> names = distinct_names(shuffled);
            // order[i] is the original index of the plug-in now at position i, so its expected
            // name is found there and not at i. With order {1, 0}, names[0] must equal
            // expected[1].
            for (size_t i = 0; i < order.size(); ++i)
                EXPECT_EQ(names[i], c.expected[order[i]]) << c.plugins[order[i]].file;
        }
    }
}

// The file holds the distinct names and the probe's own beside them; what
// is read back is the probe's, so the next save works from it and a plug-in
// whose twin is gone gets its plain name back.
TEST(ScannerNames, KnownFileHoldsTheDistinctNameAndKeepsTheProbedOne)
{
    testsupport::TempDir tmp;
    fs::path path = tmp / "VST3_Scanned_64.xml";
    known_list list;
    // Two records that clash down to the bundle, so only their ids separate them, and one that
    // clashes with nothing and must be written unchanged.
    list.plugins = {plugin("Dup", "Fx|Delay", "/v3/Dup.vst3", "Dup", 0xbeef, "VST3"),
                    plugin("Dup", "Fx|Delay", "/v3/Dup.vst3", "Dup", 0x1234, "VST3"),
                    plugin("Solo", "Fx", "/v3/Solo.vst3", "Solo Product", 7, "VST3")};
    ASSERT_TRUE(knownlist_write(path, list));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path.c_str()));
    std::vector<std::string> written, probed, descriptive;
    // The values are copied into strings because the document is loaded again further down, which
    // invalidates its nodes.
    for (pugi::xml_node node : doc.child("KNOWNPLUGINS").children("PLUGIN")) {
        written.push_back(node.attribute("name").value());
        probed.push_back(node.attribute("probedName").value());
        descriptive.push_back(node.attribute("descriptiveName").value());
    }
    EXPECT_EQ(written, (std::vector<std::string> {"Dup (beef)", "Dup (1234)", "Solo"}));
    // pugixml gives an empty string for a missing attribute, so the last entry says only that Solo
    // has no probed name to show.
    EXPECT_EQ(probed, (std::vector<std::string> {"Dup", "Dup", ""}));
    EXPECT_EQ(descriptive, (std::vector<std::string> {"Dup", "Dup", "Solo Product"}));

    known_list back;
    ASSERT_TRUE(knownlist_read(path, &back));
    // Stops here on a wrong count, since the loop below indexes three entries.
    ASSERT_EQ(back.plugins.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.plugins[i].name, list.plugins[i].name);
        EXPECT_EQ(back.plugins[i].descriptive_name, list.plugins[i].descriptive_name);
    }
    // Writing out what was read must give the same text as the file. This fails if the suffix were
    // added a second time, as in "Dup (beef) (beef)", or if a written field were lost in reading.
    EXPECT_EQ(knownlist_to_xml(back), testsupport::read_file(path));

    // Removes the beef record, leaving 1234 as the only Dup. Had the read kept the name from the
    // file, the next save would still say "Dup (1234)".
    back.plugins.erase(back.plugins.begin());
    ASSERT_TRUE(knownlist_write(path, back));
    ASSERT_TRUE(doc.load_file(path.c_str()));
    pugi::xml_node first = doc.child("KNOWNPLUGINS").child("PLUGIN");
    EXPECT_STREQ(first.attribute("name").value(), "Dup");
    // Tests the attribute itself, not its value, so an empty probedName left in the file would
    // fail here too.
    EXPECT_FALSE(first.attribute("probedName"));
}

}  // namespace
